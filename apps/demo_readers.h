#pragma once

// The reader families the facade's Draviton driver does not take (it drives only the R620): each runs
// a whole sale through the Draviton library itself, its reader layer and transaction core, against
// an emulated reader and the Draviton-server emulator on loopback TLS.

#include <vector>

#include "apps/demo_report.h"

// One outcome per reader family, in the order they ran; every step is printed through `step` as it
// happens. Each flow's waits are bounded, so a reader or server that stops answering ends its flow
// as failed, naming the step.
std::vector<vendamo::demo::FlowOutcome> runReaderFlows(const vendamo::demo::StepPrinter& step);

// The legacy (old-protocol) readers' rows alone, in the order runReaderFlows runs them.
std::vector<vendamo::demo::FlowOutcome> runLegacyReaderFlows(const vendamo::demo::StepPrinter& step);
