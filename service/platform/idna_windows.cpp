#include "idna.h"
