-- Prints wrk's totals as one line for bench/run.sh to read.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("WRK requests=%d bytes=%d duration_us=%d socket_errors=%d status_errors=%d timeouts=%d\n",
    summary.requests, summary.bytes, summary.duration, e.connect + e.read + e.write, e.status, e.timeout))
end
