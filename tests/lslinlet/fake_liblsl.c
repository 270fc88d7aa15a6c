/* A stand-in liblsl for what a real outlet cannot be made to do on demand: it records the
   arguments the node passes (one JSON line per call into FAKE_LSL_LOG) and serves scripted
   samples and time corrections.
   FAKE_LSL_STREAMS: 0 makes every resolution find nothing (default 1).
   FAKE_LSL_SLOW_RESOLVE: set, a resolution answers only at the end of its timeout.
   FAKE_LSL_BURSTS: sizes of the bursts served, e.g. "2,3": 2 samples, a pull with none, 3
   samples, then none. Sample k (counted over all bursts) has LSL time 100 + k and channel c
   holds 0.5 * (c + 1) + k. Two channels, 250 Hz.
   FAKE_LSL_CORRECTIONS: one letter per time-correction query: "F" fails with a timeout, "c"
   answers 0.25; queries beyond the list answer 0.25.
   FAKE_LSL_LOST: set, every pull reports the stream lost.
   FAKE_LSL_HANG_AFTER: N, every resolution after the Nth takes 120 s whatever its timeout (as
   liblsl can after an outlet has gone), and records "resolve_end" when it returns. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int info_token, inlet_token;
static int served, burst, in_burst, corrections, resolutions;

static void record(const char* fmt, double a, double b, double c) {
    const char* path = getenv("FAKE_LSL_LOG");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, fmt, a, b, c);
    fputc('\n', f);
    fclose(f);
}

static int burst_size(int i) {
    const char* spec = getenv("FAKE_LSL_BURSTS");
    if (!spec) return 0;
    for (int k = 0; k < i; ++k) {
        spec = strchr(spec, ',');
        if (!spec) return -1;
        ++spec;
    }
    return atoi(spec);
}

int32_t lsl_resolve_byprop(void** buffer, uint32_t elements, const char* prop, const char* value, int32_t minimum,
                           double timeout) {
    const char* streams = getenv("FAKE_LSL_STREAMS");
    record("{\"call\":\"resolve\",\"minimum\":%g,\"timeout\":%.17g,\"elements\":%g}", minimum, timeout, elements);
    (void)prop;
    (void)value;
    if (getenv("FAKE_LSL_SLOW_RESOLVE") && timeout > 0) usleep((useconds_t)(timeout * 1e6));
    const char* hang = getenv("FAKE_LSL_HANG_AFTER");
    if (hang && __atomic_add_fetch(&resolutions, 1, __ATOMIC_SEQ_CST) > atoi(hang)) {
        sleep(120);
        record("{\"call\":\"resolve_end\"}", 0, 0, 0);
    }
    if (streams && atoi(streams) == 0) return 0;
    buffer[0] = &info_token;
    return 1;
}
void lsl_destroy_streaminfo(void* info) { (void)info; }
const char* lsl_get_name(void* info) { (void)info; return "fake"; }
const char* lsl_get_type(void* info) { (void)info; return "EEG"; }
const char* lsl_get_source_id(void* info) { (void)info; return "fake-1"; }
const char* lsl_get_hostname(void* info) { (void)info; return "here"; }
int32_t lsl_get_channel_count(void* info) { (void)info; return 2; }
double lsl_get_nominal_srate(void* info) { (void)info; return 250.0; }

void* lsl_create_inlet(void* info, int32_t max_buflen, int32_t max_chunklen, int32_t recover) {
    (void)info;
    record("{\"call\":\"create_inlet\",\"max_buflen\":%g,\"max_chunklen\":%g,\"recover\":%g}", max_buflen,
           max_chunklen, recover);
    served = burst = in_burst = corrections = 0;
    return &inlet_token;
}
void lsl_destroy_inlet(void* inlet) { (void)inlet; }
void lsl_open_stream(void* inlet, double timeout, int32_t* ec) {
    (void)inlet;
    record("{\"call\":\"open\",\"timeout\":%.17g}", timeout, 0, 0);
    *ec = 0;
}
void lsl_close_stream(void* inlet) { (void)inlet; }

double lsl_time_correction(void* inlet, double timeout, int32_t* ec) {
    const char* spec = getenv("FAKE_LSL_CORRECTIONS");
    int i = corrections++;
    (void)inlet;
    (void)timeout;
    if (spec && i < (int)strlen(spec) && spec[i] == 'F') {
        *ec = -1;
        return 0.0;
    }
    *ec = 0;
    return 0.25;
}

double lsl_pull_sample_f(void* inlet, float* buffer, int32_t elements, double timeout, int32_t* ec) {
    int size = burst_size(burst);
    (void)inlet;
    *ec = 0;
    if (getenv("FAKE_LSL_LOST")) {
        *ec = -2;
        return 0.0;
    }
    if (size < 0 || in_burst >= size) {
        if (size >= 0) ++burst, in_burst = 0;  /* one empty pull ends a burst */
        if (timeout > 0) usleep(timeout < 0.01 ? (useconds_t)(timeout * 1e6) : 10000);
        return 0.0;
    }
    for (int c = 0; c < elements; ++c) buffer[c] = (float)(0.5 * (c + 1) + served);
    ++in_burst;
    return 100.0 + served++;
}

const char* lsl_last_error(void) { return ""; }
