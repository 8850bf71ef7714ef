// The reading side of a child's pipes, written once over OutStream for every platform:
// the platform files only make the pipes and the process.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"

// drainTail reads a child's standard error to its end, keeping only the last
// stderrKeep bytes in *tail, so the child never blocks on a full pipe however much it
// writes. Runs on a thread of its own; the stream closes when it returns.
void drainTail(std::unique_ptr<OutStream> err, std::string* tail);

// discardRest reads out to its end and drops it.
void discardRest(OutStream& out);
