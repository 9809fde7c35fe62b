// The parts of l0bridge that need neither the broker nor the node, one header per job: its
// command line, the checking of commands that arrive from the network, the JSON it publishes,
// the fleet view's rows and what a failed TLS handshake means. The process (l0bridge_main.cpp)
// only moves bytes between the broker, these functions and the node.
#ifndef BRIDGECORE_H
#define BRIDGECORE_H

#include "BridgeArgs.h"
#include "BridgeCommand.h"
#include "BridgeFleet.h"
#include "BridgeOutput.h"
#include "BridgeTls.h"
#include "BridgeWake.h"

#endif
