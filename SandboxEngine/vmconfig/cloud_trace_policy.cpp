/*
 * Supplies the trace-ingest address fixed at build time, or a built-in one when none is defined.
 */
#include "SandboxEngine/vmconfig/cloud_trace_policy.h"

#ifndef HALCYTE_TRACE_INGEST_URL
#define HALCYTE_TRACE_INGEST_URL "https://ingest.halcyte.app/v1/traces"
#endif

namespace halcyte {

std::string CloudTracePolicy::defaultEndpoint() { return HALCYTE_TRACE_INGEST_URL; }

}  // namespace halcyte
