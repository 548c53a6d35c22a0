// The live test program's one copy of the stream contract checks; each
// backend on a real sound server instantiates them in a file of its own
// (stream_contract_pulse_test.cpp).
#include "contract/stream_contract_tests.h"
