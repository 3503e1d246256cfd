// The job objects of the children running now (Windows), for the clean-up
// when the test process is interrupted.
#pragma once

#ifdef _WIN32

namespace runner {

void register_job(void* job);
void unregister_job(void* job);
// Terminates every registered job: each child and everything it started.
void terminate_live_jobs();

}  // namespace runner

#endif
