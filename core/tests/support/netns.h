/* The private network namespace of tests whose cores open the DHT; it lives beside the DHT's own
 * swarm harness, which needs it too. */
#pragma once

#include "core/dht/tests/support/netns.h"
