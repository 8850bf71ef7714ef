// The agent's endpoints. Each runs on its connection's thread, calls the gate first
// (cors, then authed for the job routes) and answers with jsonOut, except the result
// download.
//
// What they share is made once in main and handed to each route (addRoutes): the tools found at
// start-up, the token, the job store, and the folder uploads spill to while they arrive. The
// Agent is read-only after start-up; the store guards itself.
#pragma once

#include <filesystem>
#include <string>

#include "core/jobstore.h"
#include "http/exchange.h"
#include "http/router.h"
#include "platform/paths.h"
#include "render/running/toolkit.h"

namespace quarn {

struct Agent {
  Toolkit Tools;
  std::string Token;
  JobStore& Store;
  std::filesystem::path SpillDir = tempDir();
  // The status page's key for its download links (api/gate.h pageAuthed), random for
  // each run; empty: none is set, and the page's links need the token like any caller.
  std::string PageKey = "";
};

// "/health": the version and whether ffmpeg was found; no token needed.
void handleHealth(const Agent& a, Exchange& w);
// "/job": a timeline and its media in one multipart body; starts a render.
void handleRender(const Agent& a, Exchange& w);
// "/transcode": one media file in the part "file"; starts a transcode.
void handleTranscode(const Agent& a, Exchange& w);
// adoptJobs takes up the jobs earlier runs of the agent left (JobStore::adopt), each
// render and transcode run again as a submission of the same record would run;
// returns how many came back.
std::size_t adoptJobs(const Agent& a);
// "/job/{id}" and "/job/{id}/result": a job's status, or its finished file. The route
// takes every path below "/job/": p holds the first segment as "id" and whatever
// follows it as "tail"; a tail that is or ends in "/result" asks for the file.
void handleJob(const Agent& a, Exchange& w, const PathParams& p);

// "/encoders": each video encoder a render may use, with its state and the one in
// use (render/running/encoders.h); behind the gate.
void handleEncoders(const Agent& a, Exchange& w);

// "/jobs": every job the agent holds, the newest first, with the free space where jobs
// are stored and the log's last lines; behind the gate.
void handleJobs(const Agent& a, Exchange& w);
// "/": the status page, which shows the listing, the tools and the encoders, carrying
// the token for its own script. Never framed, never cached, and readable by no other
// origin (no cross-origin headers); only requests that name the agent's own host
// reach it (serveRequest).
void handleStatusPage(const Agent& a, Exchange& w);

// DELETE "/job/{id}": cancels a queued or running job (it then reads "error",
// "cancelled"), or removes a finished one with its files.
void handleCancel(const Agent& a, Exchange& w, const PathParams& p);

// serveRequest answers a request whose Host is not the agent's own (isAgentHost) with
// 421 "unknown host" before anything else is read or answered, and routes the others.
void serveRequest(const Router& router, Exchange& w);

// addRoutes registers the agent's routes: DELETE of a job, and every other route for
// any method.
void addRoutes(Router& router, const Agent& a);

}  // namespace quarn
