/* One-way delay measurement and the delay-based congestion window: the two delay histories of a
 * connection, its clock-drift estimate and the window update after each acknowledgement. */
#pragma once

#include <stdint.h>

#define UTP_CURRENT_SAMPLES 3
#define UTP_MINUTE_SLOTS 13
#define UTP_MINUTE_MS 60000
#define UTP_MAX_BASE_SHIFT_US 10000
#define UTP_AVERAGE_PERIOD 5000
#define UTP_DRIFT_PENALTY_START (-200000)
#define UTP_MAX_GAIN 3000
#define UTP_MIN_WINDOW 10
#define UTP_RATE_LIMITED_MS 1000
#define UTP_NO_SAMPLE 0x7FFFFFFFu

/* Samples relative to the smallest seen, so a constant clock offset between peers cancels. */
typedef struct utp_delay_history {
  uint8_t initialised;
  uint32_t base;
  uint32_t current[UTP_CURRENT_SAMPLES]; /* sample - base at the time it came */
  int current_index;
  uint32_t minutes[UTP_MINUTE_SLOTS];    /* the smallest sample of each minute */
  int minute_index;
  uint64_t minute_start;
} utp_delay_history;

typedef struct utp_delay_state {
  utp_delay_history ours;   /* the peer's measurements of our packets */
  utp_delay_history theirs; /* our measurements of the peer's packets */
  uint8_t average_started;
  uint32_t average_reference;
  int64_t average_sum;
  uint32_t average_count;
  uint64_t next_average;
  int32_t last_average;
  int32_t clock_drift;      /* us per average period, smoothed */
  int32_t clock_drift_raw;
} utp_delay_state;

void delay_history_init(utp_delay_history *h, uint64_t now);
void delay_history_add(utp_delay_history *h, uint32_t sample, uint64_t now);
void delay_history_shift(utp_delay_history *h, uint32_t amount);
uint32_t delay_history_value(const utp_delay_history *h);

void utp_delay_init(utp_delay_state *d, uint64_t now);

struct utp_conn;
/* Step 7 of receiving: the packet's timestamp and timestamp difference, the smallest RTT (us)
 * of the packets it acknowledged (UTP_NO_RTT when none) and the payload bytes it acked. */
void utp_conn_measure_delay(struct utp_conn *conn, uint32_t timestamp, uint32_t timestamp_diff, uint32_t min_rtt_us,
                            uint32_t acked_bytes);
/* The window update for a packet that carried an actual delay and acknowledged payload. */
void utp_conn_congestion(struct utp_conn *conn, uint32_t acked_bytes, uint32_t min_rtt_us);
