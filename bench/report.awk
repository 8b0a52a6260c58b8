# Turns results.tsv (scenario, metric, round, contender, value) into a Markdown
# table: each contender's median over the rounds, and bootgate's per-round
# ratios to its baseline build, nginx, HAProxy and nginx doing the same work,
# summarised as median (min-max).
BEGIN {
    FS = "\t"
    rows = split("1 rps|1 cpu10k|2 rps|2 cpu10k|3 download_mbps|3 download_peak_rss_mib|3 download_idle_rss_mib|" \
                 "3 upload_mbps|3 upload_peak_rss_mib|3 upload_idle_rss_mib|4 pss_per_conn|" \
                 "4 private_dirty_per_conn|4 rss_per_conn|4 rss_at_once_per_conn|4 fresh_latency_ms|" \
                 "5 ws_echo_msgs|5 ws_stream_mbps|5 ws_stream_cpu_gb|6 burst_rss_ratio_at_once|6 burst_rss_ratio|6 burst_rss_after_mib|7 syscalls_small|" \
                 "7 connects_small|7 closes_small|" \
                 "7 syscalls_page|7 connects_page|7 closes_page|8 soak_rss_ratio_at_once|8 soak_rss_ratio|8 soak_rss_after_mib", order, "|")
    label["1 rps"] = "1 small GET | requests/s (higher is better)"
    label["1 cpu10k"] = "1 small GET | CPU s per 10,000 requests (lower)"
    label["2 rps"] = "2 waiting page | requests/s (higher)"
    label["2 cpu10k"] = "2 waiting page | CPU s per 10,000 requests (lower)"
    label["3 download_mbps"] = "3 64 MiB download | MB/s (higher)"
    label["3 download_peak_rss_mib"] = "3 64 MiB download | peak RSS, MiB (lower)"
    label["3 download_idle_rss_mib"] = "3 64 MiB download | RSS at start, MiB"
    label["3 upload_mbps"] = "3 64 MiB upload | MB/s (higher)"
    label["3 upload_peak_rss_mib"] = "3 64 MiB upload | peak RSS, MiB (lower)"
    label["3 upload_idle_rss_mib"] = "3 64 MiB upload | RSS at start, MiB"
    label["4 pss_per_conn"] = "4 idle connections | PSS bytes per connection (lower)"
    label["4 private_dirty_per_conn"] = "4 idle connections | private dirty bytes per connection (lower)"
    label["4 rss_per_conn"] = "4 idle connections | RSS bytes per connection (lower)"
    label["4 rss_at_once_per_conn"] = "4 idle connections | RSS bytes per connection 0.3 s after the requests (lower)"
    label["4 fresh_latency_ms"] = "4 idle connections | fresh-connection request while held, ms (lower)"
    label["5 ws_echo_msgs"] = "5 WebSocket | echo messages/s, 50 clients (higher)"
    label["5 ws_stream_mbps"] = "5 WebSocket | MB/s, one client, 1 MiB frames (higher)"
    label["5 ws_stream_cpu_gb"] = "5 WebSocket | CPU s per GB echoed, 1 MiB frames (lower)"
    label["6 burst_rss_ratio_at_once"] = "6 after a burst | RSS 0.3 s after / before (lower)"
    label["6 burst_rss_ratio"] = "6 after a burst | RSS 30 s after / before (lower)"
    label["6 burst_rss_after_mib"] = "6 after a burst | RSS 30 s after, MiB (lower)"
    label["7 syscalls_small"] = "7 system calls | per relayed small GET (lower)"
    label["7 connects_small"] = "7 system calls | connect per relayed small GET (lower)"
    label["7 closes_small"] = "7 system calls | close per relayed small GET (lower)"
    label["7 connects_page"] = "7 system calls | connect per waiting page (lower)"
    label["7 closes_page"] = "7 system calls | close per waiting page (lower)"
    label["7 syscalls_page"] = "7 system calls | per waiting page (lower)"
    label["8 soak_rss_ratio_at_once"] = "8 after a soak | RSS 0.3 s after / before (lower)"
    label["8 soak_rss_ratio"] = "8 after a soak | RSS 30 s after / before (lower)"
    label["8 soak_rss_after_mib"] = "8 after a soak | RSS 30 s after, MiB (lower)"
    ncontenders = split("bootgate before nginx haproxy samework", contender, " ")
}

{
    key = $1 " " $2
    value[key, $3, $4] = $5
    seen[key] = 1
    if ($3 + 0 > rounds) rounds = $3 + 0
}

function sortValues(a, n,    i, j, t) {
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
}

function median(a, n) {
    sortValues(a, n)
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

function show(x) {
    if (x == "") return "-"
    if (x >= 100 || x <= -100) return sprintf("%.0f", x)
    if (x >= 10 || x <= -10) return sprintf("%.1f", x)
    return sprintf("%.3g", x)
}

# bootgate's value over the other's, round by round.
function ratio(key, other,    r, n, a, lo, hi, b, o) {
    n = 0
    for (r = 1; r <= rounds; r++) {
        if (!((key, r, "bootgate") in value) || !((key, r, other) in value)) continue
        b = value[key, r, "bootgate"] + 0
        o = value[key, r, other] + 0
        if (o == 0) continue
        a[++n] = b / o
    }
    if (n == 0) return "-"
    sortValues(a, n)
    lo = a[1]; hi = a[n]
    if (n == 1) return sprintf("%.2f", lo)
    return sprintf("%.2f (%.2f-%.2f)", median(a, n), lo, hi)
}

END {
    print "| Scenario | Measure | bootgate | bootgate before | nginx | HAProxy | nginx, same work | bootgate / before | bootgate / nginx | bootgate / HAProxy | bootgate / same-work nginx |"
    print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= rows; i++) {
        key = order[i]
        if (!(key in seen)) continue
        line = "| " label[key]
        for (c = 1; c <= ncontenders; c++) {
            n = 0
            split("", values)
            for (r = 1; r <= rounds; r++)
                if ((key, r, contender[c]) in value) values[++n] = value[key, r, contender[c]] + 0
            line = line " | " (n ? show(median(values, n)) : "-")
        }
        line = line " | " ratio(key, "before") " | " ratio(key, "nginx") " | " ratio(key, "haproxy") " | " ratio(key, "samework") " |"
        print line
    }
}
