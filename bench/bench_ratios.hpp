// Ratios between benchmarks of one run: a console reporter that also keeps each run's figures and,
// at the end, prints how a path compares with the machine's limit measured beside it, or a figure
// with its own limit (the median of the repetitions when a benchmark runs more than once, and
// beside it the best of them).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchratio {

// What a ratio compares: seconds per iteration, a rate counter (bytes or items per second), or a
// counter of the benchmark's own, lower being better (see Ratio::counter).
enum class Measure { SecondsPerIteration, BytesPerSecond, ItemsPerSecond, Counter };

struct Ratio {
  std::string label;
  std::string numerator;    // a run: its name and the '/' parts that tell it apart (see find)
  std::string denominator;
  Measure measure;
  double target;
  bool at_most;  // true: the ratio should stay at or below target; false: at or above
  // A second limit the path crosses one after the other with the denominator's (a rate): the two
  // together allow 1 / (1/denominator + 1/serial_with).
  std::string serial_with = {};
  // Measure::Counter: the counter's name. With no denominator, the numerator's figure itself is
  // held to the target.
  std::string counter = {};
};

class Reporter : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      // With aggregates only, the repetitions never reach a reporter: their median stands in.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      Figures f;
      f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto bytes = r.counters.find("bytes_per_second");
      auto items = r.counters.find("items_per_second");
      f.bytes = bytes == r.counters.end() ? 0 : bytes->second.value;
      f.items = items == r.counters.end() ? 0 : items->second.value;
      for (const auto &[name, c] : r.counters) f.counters[name] = c.value;
      (median ? medians_ : repetitions_)[r.run_name.str()].push_back(f);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    figures_.clear();
    best_.clear();
    size_t most = 0;
    for (const auto &[name, runs] : repetitions_) {
      figures_[name] = median_of(runs);
      best_[name] = best_of(runs);
      most = std::max(most, runs.size());
    }
    for (const auto &[name, runs] : medians_)
      if (!figures_.count(name)) figures_[name] = best_[name] = runs.front();
    if (most > 1)
      std::printf("\nRatios (median of %zu repetitions):\n", most);
    else
      std::printf("\nRatios (one run):\n");
    for (const Ratio &q : ratios_) {
      const double median = ratio_of(q, figures_), best = ratio_of(q, best_);
      if (median <= 0 || best <= 0) {
        std::printf("  %-58s  not measured\n", q.label.c_str());
        continue;
      }
      auto met = [&](double r) { return q.at_most ? r <= q.target : r >= q.target; };
      std::printf("  %-58s %6.2f  (target %s %.2f: %s; best %.2f: %s)\n", q.label.c_str(), median,
                  q.at_most ? "<=" : ">=", q.target, met(median) ? "met" : "missed", best,
                  met(best) ? "met" : "missed");
    }
  }

 private:
  struct Figures {
    double seconds = 0, bytes = 0, items = 0;
    std::map<std::string, double> counters;
  };
  using Table = std::map<std::string, Figures>;

  // The ratio's figure from one table of figures; 0 when a run is missing.
  double ratio_of(const Ratio &q, const Table &table) const {
    const Figures *a = find(q.numerator, table);
    if (!a) return 0;
    const double x = value(*a, q);
    if (q.denominator.empty()) return x;
    const Figures *b = find(q.denominator, table);
    double y = b ? value(*b, q) : 0;
    if (!q.serial_with.empty()) {
      const Figures *c = find(q.serial_with, table);
      double z = c ? value(*c, q) : 0;
      y = y > 0 && z > 0 ? 1 / (1 / y + 1 / z) : 0;
    }
    return x > 0 && y > 0 ? x / y : 0;
  }

  // The best repetition of each figure on its own: the least time and counter, the most rate.
  static Figures best_of(const std::vector<Figures> &runs) {
    Figures b = runs.front();
    for (const Figures &f : runs) {
      b.seconds = std::min(b.seconds, f.seconds);
      b.bytes = std::max(b.bytes, f.bytes);
      b.items = std::max(b.items, f.items);
      for (const auto &[name, c] : f.counters) b.counters[name] = std::min(b.counters[name], c);
    }
    return b;
  }

  // Each figure's median on its own: a repetition slow in time is also the slow one in rate.
  static Figures median_of(std::vector<Figures> runs) {
    auto mid = [&](double Figures::*field) {
      std::vector<double> v;
      for (const Figures &f : runs) v.push_back(f.*field);
      std::sort(v.begin(), v.end());
      size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    Figures out{mid(&Figures::seconds), mid(&Figures::bytes), mid(&Figures::items), {}};
    for (const auto &[name, _] : runs.front().counters) {
      std::vector<double> v;
      for (const Figures &f : runs) v.push_back(f.counters.count(name) ? f.counters.at(name) : 0);
      std::sort(v.begin(), v.end());
      out.counters[name] = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    return out;
  }

  static double value(const Figures &f, const Ratio &q) {
    switch (q.measure) {
      case Measure::SecondsPerIteration: return f.seconds;
      case Measure::BytesPerSecond: return f.bytes;
      case Measure::ItemsPerSecond: return f.items;
      case Measure::Counter: return f.counters.count(q.counter) ? f.counters.at(q.counter) : 0;
    }
    return 0;
  }

  static std::vector<std::string> parts(const std::string &name) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
      size_t slash = name.find('/', at);
      out.push_back(name.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) return out;
      at = slash + 1;
    }
  }

  // The run of that benchmark whose name has every '/' part given ("BM_X/1048576/threads:20"); the
  // rest of a printed name (min_time, real_time and so on) need not be spelt out.
  static const Figures *find(const std::string &pattern, const Table &table) {
    const std::vector<std::string> want = parts(pattern);
    for (const auto &[full, f] : table) {
      const std::vector<std::string> have = parts(full);
      bool all = have[0] == want[0];
      for (size_t i = 1; all && i < want.size(); i++) {
        bool found = false;
        for (size_t j = 1; j < have.size() && !found; j++) found = have[j] == want[i];
        all = found;
      }
      if (all) return &f;
    }
    return nullptr;
  }

  std::vector<Ratio> ratios_;
  std::map<std::string, std::vector<Figures>> repetitions_, medians_;
  Table figures_, best_;
};

// BENCHMARK_MAIN with the ratios printed after the usual table.
inline int run(int argc, char **argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
