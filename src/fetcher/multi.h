// libcurl transfers driven by the multi interface on the workers: a waiting transfer parks its
// task (or blocks a plain thread) and holds no thread of its own.
#pragma once

#include <curl/curl.h>

#include "base/context.h"
#include "base/error.h"

namespace streamhop::fetcher {

// Once per process, before any handle is made.
void CurlGlobalInit();

// Runs the prepared easy handle to its end on a worker's multi handle and returns curl's
// result. When ctx ends first the transfer is taken off the multi (its connection closed) and
// the context's error is returned; an already ended ctx starts nothing. The handle stays the
// caller's and is no longer in use by the time this returns. Connections are not kept for
// reuse: every transfer has its own.
base::Result<CURLcode> Perform(const base::ContextPtr& ctx, CURL* easy);

}  // namespace streamhop::fetcher
