// The agent's job endpoints. Each runs on its connection's thread, calls the gate
// first (cors, then authed) and answers with jsonOut, except the result download.
#pragma once

#include "http/exchange.h"

// "/job": a timeline and its media in one multipart body; starts a render.
void handleRender(Exchange& w);
// "/transcode": one media file in the part "file"; starts a transcode.
void handleTranscode(Exchange& w);
// "/job/{id}" and "/job/{id}/result": a job's status, or its finished file.
void handleJob(Exchange& w);
