// Placeholder until the autostart entry lands.
#include "autostart.h"
