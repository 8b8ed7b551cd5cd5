// Placeholder until the settings file lands.
#include "settings_file.h"
