#include "network_control.h"
