/* Delay histories, the clock-drift estimate and the congestion window controller: the window
 * grows while our packets queue less than the target delay and shrinks as they queue more. */
#include "core/utp/delay.h"

#include <string.h>

#include "core/utp/utp_internal.h"

void delay_history_init(utp_delay_history *h, uint64_t now) {
  memset(h, 0, sizeof *h);
  h->minute_start = now;
}

void delay_history_add(utp_delay_history *h, uint32_t sample, uint64_t now) {
  if (!h->initialised) {
    h->base = sample;
    for (uint32_t &m : h->minutes) m = sample;
    h->initialised = 1;
  }
  if (utp_before(sample, h->minutes[h->minute_index])) h->minutes[h->minute_index] = sample;
  if (utp_before(sample, h->base)) h->base = sample;
  h->current[h->current_index] = sample - h->base;
  h->current_index = (h->current_index + 1) % UTP_CURRENT_SAMPLES;
  if (now - h->minute_start > UTP_MINUTE_MS) {
    h->minute_start = now;
    h->minute_index = (h->minute_index + 1) % UTP_MINUTE_SLOTS;
    h->minutes[h->minute_index] = sample;
    h->base = h->minutes[0];
    for (uint32_t m : h->minutes)
      if (utp_before(m, h->base)) h->base = m;
  }
}

void delay_history_shift(utp_delay_history *h, uint32_t amount) {
  for (uint32_t &m : h->minutes) m += amount;
  h->base += amount;
}

uint32_t delay_history_value(const utp_delay_history *h) {
  uint32_t v = h->current[0];
  for (uint32_t c : h->current)
    if (c < v) v = c;
  return v;
}

void utp_delay_init(utp_delay_state *d, uint64_t now) {
  memset(d, 0, sizeof *d);
  delay_history_init(&d->ours, now);
  delay_history_init(&d->theirs, now);
  d->next_average = now + UTP_AVERAGE_PERIOD;
}

/* Tracks how the peer's clock runs against ours: the mean of the actual delays over each
 * period, kept near zero by moving the reference, and the smoothed change between periods. */
static void average_delay_add(utp_delay_state *d, uint32_t delay, uint64_t now) {
  if (!d->average_started) {
    d->average_started = 1;
    d->average_reference = delay;
  }
  int32_t sample = (int32_t)(delay - d->average_reference); /* signed distance modulo 2^32 */
  d->average_sum += sample;
  d->average_count++;
  if (now <= d->next_average) return;
  int32_t previous = d->last_average;
  int32_t average = (int32_t)(d->average_sum / d->average_count);
  d->next_average += UTP_AVERAGE_PERIOD;
  d->average_sum = 0;
  d->average_count = 0;
  if (average > 0 && previous > 0) {
    int32_t m = average < previous ? average : previous;
    average -= m;
    previous -= m;
    d->average_reference += (uint32_t)m;
  } else if (average < 0 && previous < 0) {
    int32_t m = average > previous ? average : previous;
    average -= m;
    previous -= m;
    d->average_reference += (uint32_t)m;
  }
  d->clock_drift_raw = (int32_t)((int64_t)average - previous); /* wraps like the 32-bit clocks */
  d->clock_drift = (int32_t)(((int64_t)d->clock_drift * 7 + d->clock_drift_raw) / 8);
  d->last_average = average;
}

void utp_conn_measure_delay(utp_conn *conn, uint32_t timestamp, uint32_t timestamp_diff, uint32_t min_rtt_us,
                            uint32_t acked_bytes) {
  utp_endpoint *ep = conn->endpoint;
  utp_delay_state *d = &conn->delay;
  if (timestamp != 0) {
    conn->reply_delay_us = (uint32_t)utp_now_us(ep) - timestamp;
    uint8_t had_base = d->theirs.initialised;
    uint32_t old_base = d->theirs.base;
    delay_history_add(&d->theirs, conn->reply_delay_us, ep->now);
    /* Their base fell: our clock runs slow against theirs, so ours rose by as much. */
    if (had_base && utp_before(d->theirs.base, old_base) && old_base - d->theirs.base <= UTP_MAX_BASE_SHIFT_US)
      delay_history_shift(&d->ours, old_base - d->theirs.base);
  }
  uint8_t actual = timestamp_diff != 0 && timestamp_diff != UTP_NO_SAMPLE;
  if (actual) {
    delay_history_add(&d->ours, timestamp_diff, ep->now);
    average_delay_add(d, timestamp_diff, ep->now);
  }
  /* Queueing delay cannot exceed the round trip; a larger value means the base drifted. */
  uint32_t ours = delay_history_value(&d->ours);
  if (ours > min_rtt_us) delay_history_shift(&d->ours, ours - min_rtt_us);
  if (actual && acked_bytes > 0) utp_conn_congestion(conn, acked_bytes, min_rtt_us);
}

void utp_conn_congestion(utp_conn *conn, uint32_t acked_bytes, uint32_t min_rtt_us) {
  utp_endpoint *ep = conn->endpoint;
  uint32_t value = delay_history_value(&conn->delay.ours);
  int64_t our_delay = value < min_rtt_us ? value : min_rtt_us;
  utp_call(ep, UTP_CB_DELAY_SAMPLE, conn, NULL, 0, NULL, (int)(our_delay / 1000), 0);

  double target = conn->target_delay_us > 0 ? conn->target_delay_us : UTP_TARGET_DELAY_US;
  if (conn->delay.clock_drift < UTP_DRIFT_PENALTY_START)
    our_delay += ((int64_t)-conn->delay.clock_drift + UTP_DRIFT_PENALTY_START) / 7;

  double window = (double)conn->cwnd;
  double acked = acked_bytes;
  double window_factor = (acked < window ? acked : window) / (window > acked ? window : acked);
  double delay_factor = (target - (double)our_delay) / target;
  double gain = UTP_MAX_GAIN * window_factor * delay_factor;
  /* A sender that has not filled its window lately has not shown the path can take more. */
  if (gain > 0 && ep->now - conn->last_full > UTP_RATE_LIMITED_MS) gain = 0;

  int64_t by_delay = (int64_t)(window + gain);
  if (by_delay < UTP_MIN_WINDOW) by_delay = UTP_MIN_WINDOW;
  if (conn->slow_start) {
    int64_t grown = (int64_t)(window + window_factor * conn->payload_size);
    if (grown > conn->ssthresh) {
      conn->slow_start = 0;
    } else if ((double)our_delay > 0.9 * target) {
      conn->slow_start = 0;
      conn->ssthresh = conn->cwnd;
    } else {
      conn->cwnd = grown > by_delay ? grown : by_delay;
    }
  } else {
    conn->cwnd = by_delay;
  }
  if (conn->cwnd < UTP_MIN_WINDOW) conn->cwnd = UTP_MIN_WINDOW;
  if (conn->cwnd > (int64_t)conn->send_buffer) conn->cwnd = conn->send_buffer;
}
