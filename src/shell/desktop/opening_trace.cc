/*
 * Writes the timed lines of the opening trace and holds the script that collects the page's own
 * timings. The writers all end in the three-argument opening_trace_at, which drops the line when
 * the switch is off. The process name is shared and has no lock, so set it before other threads
 * start tracing.
 */
#include "shell/desktop/opening_trace.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvo::desktop {

namespace {

std::string& process_name() {
  static std::string name = "core";
  return name;
}

}  // namespace

bool opening_trace_on() {
  static const bool on = [] {
    const char* given = std::getenv("KELVO_OPENING_TRACE");
    return given != nullptr && *given != '\0' && std::string_view(given) != "0";
  }();
  return on;
}

void opening_trace_name_process(std::string_view name) { process_name() = std::string(name); }

void opening_trace_at(double epoch_ms, std::string_view process, std::string_view step) {
  if (!opening_trace_on()) return;
  // The views need not be null-terminated, so their lengths are passed along with the pointers.
  std::fprintf(stderr, "[opening] %.3f %.*s %.*s\n", epoch_ms, static_cast<int>(process.size()), process.data(),
               static_cast<int>(step.size()), step.data());
}

void opening_trace_at(double epoch_ms, std::string_view step) { opening_trace_at(epoch_ms, process_name(), step); }

void opening_trace(std::string_view step) {
  if (!opening_trace_on()) return;
  // g_get_real_time counts microseconds; dividing by 1000.0 keeps the fraction, so 1500 becomes
  // 1.500 ms.
  opening_trace_at(static_cast<double>(g_get_real_time()) / 1000.0, step);
}

const std::string& opening_trace_page_script() {
  // Entry times are relative to timeOrigin, so a reader adds `origin` to get epoch milliseconds. A
  // measure is reported by its end: one starting at 120 and lasting 30 gives 150.
  static const std::string script =
      "(() => {"
      "  const own = x => typeof x === 'string' && (x.startsWith('app:') || x.startsWith('history:'));"
      "  const n = performance.getEntriesByType('navigation')[0];"
      "  const e = [];"
      "  if (n) for (const k of ['fetchStart','responseEnd','domInteractive','domContentLoadedEventStart',"
      "    'domContentLoadedEventEnd','loadEventStart']) e.push(['navigation', k, n[k]]);"
      "  for (const p of performance.getEntriesByType('paint')) e.push(['paint', p.name, p.startTime]);"
      "  for (const m of performance.getEntriesByType('mark')) if (own(m.name)) e.push(['mark', m.name, m.startTime]);"
      "  for (const m of performance.getEntriesByType('measure'))"
      "    if (own(m.name)) e.push(['measure', m.name, m.startTime + m.duration]);"
      "  const done = performance.getEntriesByName('" +
      std::string(kOpeningLastMark) +
      "').length > 0;"
      "  return JSON.stringify({origin: performance.timeOrigin, done, entries: e});"
      "})()";
  return script;
}

}  // namespace kelvo::desktop
