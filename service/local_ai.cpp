#include "local_ai.h"
