// A benchmark main that prints, after the usual rows, each measured step beside its floor from
// the same run and their ratio. A row's time is its median when repetitions were asked for.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_floor {

struct Row {
  const char* label;
  const char* step;   // benchmark name of the measured step
  const char* floor;  // benchmark name of its floor
  double goal;        // the ratio the step should stay within
};

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") median_[name] = r.GetAdjustedRealTime();
      } else {
        last_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool time_of(const std::string& name, double* ns) const {
    auto m = median_.find(name);
    if (m != median_.end()) {
      *ns = m->second;
      return true;
    }
    auto l = last_.find(name);
    if (l == last_.end()) return false;
    *ns = l->second;
    return true;
  }

 private:
  std::map<std::string, double> median_, last_;
};

inline int run(int argc, char** argv, const std::vector<Row>& rows) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n| step | ns | floor ns | ratio | goal |\n|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    double t = 0, f = 0;
    if (!reporter.time_of(row.step, &t) || !reporter.time_of(row.floor, &f)) continue;
    std::printf("| %s | %.1f | %.1f | %.2fx | %.1fx |\n", row.label, t, f, f > 0 ? t / f : 0.0,
                row.goal);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_floor
