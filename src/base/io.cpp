/*
 * Returns a worker's io_context, or, from outside any worker, the next worker's.
 */
#include "base/io.h"

#include "base/worker.h"

namespace streamhop::base::io {

boost::asio::io_context& IoContext(Worker& w) { return w.Io(); }

boost::asio::io_context& IoContext() {
  Worker* w = CurrentWorker();
  return w ? w->Io() : NextWorker().Io();
}

}  // namespace streamhop::base::io
