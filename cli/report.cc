#include "report.h"

#include <cmath>

#include "escape.h"
#include "tavosample.h"
#include "units.h"

namespace tavo::cli {
namespace {

enum class kind { percent, bytes, count, watts, plain };

struct column {
  uint64_t group;
  const char* title;  // null: in JSON and CSV only
  int width;
  const char* key;
  kind k;
  double rates::*field;
};

constexpr column kColumns[] = {
    {TAVO_SAMPLE_CPU, "%CPU", 6, "cpu_percent", kind::percent, &rates::cpu},
    {TAVO_SAMPLE_CPU, "%USR", 6, "user_percent", kind::percent, &rates::user},
    {TAVO_SAMPLE_CPU, "%SYS", 6, "system_percent", kind::percent, &rates::system},
    {TAVO_SAMPLE_CPU, "WAKE/s", 7, "wakeups_per_s", kind::count, &rates::wakeups},
    {TAVO_SAMPLE_CPU, "POWER", 6, "power_watts", kind::watts, &rates::power},
    {TAVO_SAMPLE_CPU, nullptr, 0, "energy_joules", kind::plain, &rates::energy},
    {TAVO_SAMPLE_WAIT, "%WAIT", 6, "wait_percent", kind::percent, &rates::wait},
    {TAVO_SAMPLE_DISK, "READ/s", 7, "read_bytes_per_s", kind::bytes, &rates::read},
    {TAVO_SAMPLE_DISK, "WRITE/s", 8, "write_bytes_per_s", kind::bytes, &rates::write},
    {TAVO_SAMPLE_DISK, "PGIN/s", 7, "pageins_per_s", kind::count, &rates::pageins},
    {TAVO_SAMPLE_NETWORK, "RX/s", 7, "rx_bytes_per_s", kind::bytes, &rates::rx},
    {TAVO_SAMPLE_NETWORK, "TX/s", 7, "tx_bytes_per_s", kind::bytes, &rates::tx},
    {TAVO_SAMPLE_GPU, "%GPU", 6, "gpu_percent", kind::percent, &rates::gpu},
};

constexpr int kAgeWidth = 8;
constexpr int kPidWidth = 8;

void put_padded(text_buffer& out, std::string_view text, int width) {
  for (int i = static_cast<int>(text.size()); i < width; ++i) out.put(' ');
  out.put(text);
}

// Energy figures are small per process: µJ and µW are kept.
int decimals(kind k) { return k == kind::watts || k == kind::plain ? 6 : 3; }

void put_number(text_buffer& out, double v, bool known, int places = 3) {
  if (!known || !std::isfinite(v)) {
    out.put("null");
    return;
  }
  out.printf("%.*f", places, v);
}

void put_csv_number(text_buffer& out, double v, bool known, int places = 3) {
  if (known && std::isfinite(v)) out.printf("%.*f", places, v);
}

bool is_new(const row& r) { return r.state != row_state::seen; }

// The terminal's cells of `values` (or "-", and "new" first for an unknown row).
void put_cells(text_buffer& out, const rates& values, bool known, bool unknown, uint64_t groups) {
  bool first = true;
  for (const auto& c : kColumns) {
    if ((groups & c.group) == 0 || c.title == nullptr) continue;
    out.put(' ');
    fixed_text<32> cell;
    if (!known) {
      cell.put(first && unknown ? "new" : "-");
    } else if (c.k == kind::percent) {
      append_percent(cell, values.*c.field);
    } else if (c.k == kind::watts) {
      append_watts(cell, values.*c.field);
    } else {
      append_human(cell, values.*c.field, c.k == kind::bytes ? 1024.0 : 1000.0);
    }
    put_padded(out, cell.view(), c.width);
    first = false;
  }
}

}  // namespace

void append_table_header(text_buffer& out, uint64_t groups, const report_stamp& stamp) {
  out.printf("%-8s", stamp.clock);
  put_padded(out, "PID", kPidWidth);
  for (const auto& c : kColumns) {
    if ((groups & c.group) == 0 || c.title == nullptr) continue;
    out.put(' ');
    put_padded(out, c.title, c.width);
  }
  if ((groups & TAVO_SAMPLE_AGE) != 0) {
    out.put(' ');
    put_padded(out, "AGE", kAgeWidth);
  }
  if ((groups & TAVO_SAMPLE_NAME) != 0) out.put("  NAME");
  out.put('\n');
}

void append_table_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp) {
  out.printf("%-8s%*d", stamp.clock, kPidWidth, static_cast<int>(r.pid));
  put_cells(out, r.r, r.rates_known, r.state == row_state::unknown, groups);
  if ((groups & TAVO_SAMPLE_AGE) != 0) {
    out.put(' ');
    fixed_text<32> cell;
    append_age(cell, r.age_ns);
    put_padded(out, cell.view(), kAgeWidth);
  }
  if ((groups & TAVO_SAMPLE_NAME) != 0) {
    out.put("  ");
    append_terminal(out, r.name);
  }
  out.put('\n');
}

void append_table_total(text_buffer& out, const rates& total, uint64_t groups,
                        const report_stamp& stamp) {
  out.printf("%-8s", stamp.clock);
  put_padded(out, "total", kPidWidth);
  put_cells(out, total, true, false, groups);
  if ((groups & TAVO_SAMPLE_AGE) != 0) {
    out.put(' ');
    put_padded(out, "", kAgeWidth);
  }
  if ((groups & TAVO_SAMPLE_NAME) != 0) out.put("  (machine)");
  out.put('\n');
}

void append_json_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp) {
  out.printf("{\"timestamp\":%.3f,\"elapsed_s\":%.6f,\"pid\":%d", stamp.unix_time, stamp.elapsed_s,
             static_cast<int>(r.pid));
  if ((groups & TAVO_SAMPLE_NAME) != 0) {
    out.put(",\"name\":");
    append_json_string(out, r.name);
  }
  out.put(is_new(r) ? ",\"new\":true" : ",\"new\":false");
  for (const auto& c : kColumns) {
    if ((groups & c.group) == 0) continue;
    out.printf(",\"%s\":", c.key);
    put_number(out, r.r.*c.field, r.rates_known, decimals(c.k));
  }
  if ((groups & TAVO_SAMPLE_AGE) != 0) {
    out.put(",\"age_s\":");
    put_number(out, static_cast<double>(r.age_ns) / 1e9, true);
  }
  out.put('}');
}

void append_csv_header(text_buffer& out, uint64_t groups) {
  out.put("timestamp,elapsed_s,pid");
  if ((groups & TAVO_SAMPLE_NAME) != 0) out.put(",name");
  out.put(",new");
  for (const auto& c : kColumns) {
    if ((groups & c.group) == 0) continue;
    out.put(',');
    out.put(c.key);
  }
  if ((groups & TAVO_SAMPLE_AGE) != 0) out.put(",age_s");
  out.put("\r\n");
}

void append_csv_row(text_buffer& out, const row& r, uint64_t groups, const report_stamp& stamp) {
  out.printf("%.3f,%.6f,%d", stamp.unix_time, stamp.elapsed_s, static_cast<int>(r.pid));
  if ((groups & TAVO_SAMPLE_NAME) != 0) {
    out.put(',');
    append_csv_name(out, r.name);
  }
  out.put(is_new(r) ? ",1" : ",0");
  for (const auto& c : kColumns) {
    if ((groups & c.group) == 0) continue;
    out.put(',');
    put_csv_number(out, r.r.*c.field, r.rates_known, decimals(c.k));
  }
  if ((groups & TAVO_SAMPLE_AGE) != 0) {
    out.put(',');
    put_csv_number(out, static_cast<double>(r.age_ns) / 1e9, true);
  }
  out.put("\r\n");
}

}  // namespace tavo::cli
