// Ratios between benchmarks of one run: a console reporter that also keeps each run's figures and,
// at the end, prints how a path compares with the machine's limit measured beside it (the median
// of the repetitions when a benchmark runs more than once).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchratio {

// What a ratio compares: seconds per iteration, or a rate counter (bytes or items per second).
enum class Measure { SecondsPerIteration, BytesPerSecond, ItemsPerSecond };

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
      (median ? medians_ : repetitions_)[r.run_name.str()].push_back(f);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    figures_.clear();
    size_t most = 0;
    for (const auto &[name, runs] : repetitions_) {
      figures_[name] = median_of(runs);
      most = std::max(most, runs.size());
    }
    for (const auto &[name, runs] : medians_)
      if (!figures_.count(name)) figures_[name] = runs.front();
    if (most > 1)
      std::printf("\nRatios (median of %zu repetitions):\n", most);
    else
      std::printf("\nRatios (one run):\n");
    for (const Ratio &q : ratios_) {
      const Figures *a = find(q.numerator), *b = find(q.denominator);
      double x = a && b ? value(*a, q.measure) : 0, y = a && b ? value(*b, q.measure) : 0;
      if (!q.serial_with.empty()) {
        const Figures *c = find(q.serial_with);
        double z = c ? value(*c, q.measure) : 0;
        y = y > 0 && z > 0 ? 1 / (1 / y + 1 / z) : 0;
      }
      if (x <= 0 || y <= 0) {
        std::printf("  %-58s  not measured\n", q.label.c_str());
        continue;
      }
      double ratio = x / y;
      bool met = q.at_most ? ratio <= q.target : ratio >= q.target;
      std::printf("  %-58s %6.2f  (target %s %.2f: %s)\n", q.label.c_str(), ratio, q.at_most ? "<=" : ">=", q.target,
                  met ? "met" : "missed");
    }
  }

 private:
  struct Figures {
    double seconds = 0, bytes = 0, items = 0;
  };

  // Each figure's median on its own: a repetition slow in time is also the slow one in rate.
  static Figures median_of(std::vector<Figures> runs) {
    auto mid = [&](double Figures::*field) {
      std::vector<double> v;
      for (const Figures &f : runs) v.push_back(f.*field);
      std::sort(v.begin(), v.end());
      size_t n = v.size();
      return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    return Figures{mid(&Figures::seconds), mid(&Figures::bytes), mid(&Figures::items)};
  }

  static double value(const Figures &f, Measure m) {
    switch (m) {
      case Measure::SecondsPerIteration: return f.seconds;
      case Measure::BytesPerSecond: return f.bytes;
      case Measure::ItemsPerSecond: return f.items;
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
  const Figures *find(const std::string &pattern) const {
    const std::vector<std::string> want = parts(pattern);
    for (const auto &[full, f] : figures_) {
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
  std::map<std::string, Figures> figures_;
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
