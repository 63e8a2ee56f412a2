// The HTTP responder the request benchmarks share: where it listens and what they ask it for.
#ifndef BV_BENCH_HTTP_H
#define BV_BENCH_HTTP_H

#define BENCH_HTTP_HOST "127.0.0.22"
#define BENCH_HTTP_PATH "/api/health.json"

#endif
