// The tick rule every backend shares: a timer falls due on a fixed schedule, and ticks
// missed while the GUI thread was blocked (a pulse's sleep) collapse into one overdue
// tick; the next comes at the first period boundary after `now`.
#pragma once

namespace vcl {

// `now` is at or after `due`; works for plain milliseconds and for clock durations.
template <class Time, class Interval>
Time NextTickDue(Time due, Time now, Interval interval) {
  return due + interval * ((now - due) / interval + 1);
}

}  // namespace vcl
