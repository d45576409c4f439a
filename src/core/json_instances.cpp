/*
 * Instantiates the listed JSON templates when KESTRUNE_JSON_COMPILED_ONCE is defined.
 */
#include "core/json_instances.h"

#ifdef KESTRUNE_JSON_COMPILED_ONCE
KESTRUNE_JSON_INSTANCES()
#endif
