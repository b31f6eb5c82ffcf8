#pragma once
// The rows the delivery engine is judged by: each benchmark of
// handle_engine_bench adds one value per round to its rows, and the program
// prints them all at the end, with the target and whether every round met it.

#include <cstdio>
#include <string>
#include <vector>

namespace tavim::bench {

struct TableRow {
    std::string name;
    std::string target;  // as printed: ">= 0.5", "<= 1.25"; "(...)" for a row without a target
    bool atLeast = true;  // the target is a lower bound (else an upper one)
    double bound = 0;
    std::vector<double> rounds;
    std::string note;  // why there are no figures
};

class EngineTable {
public:
    static EngineTable& get() {
        static EngineTable table;
        return table;
    }
    TableRow& row(const std::string& name, const std::string& target, bool atLeast, double bound) {
        for (TableRow& r : rows_) {
            if (r.name == name) return r;
        }
        rows_.push_back({name, target, atLeast, bound, {}, {}});
        return rows_.back();
    }
    void add(const std::string& name, const std::string& target, bool atLeast, double bound, double value) {
        row(name, target, atLeast, bound).rounds.push_back(value);
    }
    void skip(const std::string& name, const std::string& target, bool atLeast, double bound, const std::string& why) {
        row(name, target, atLeast, bound).note = why;
    }

    void print(std::FILE* out) const {
        std::fprintf(out, "\n%-66s %-26s %-9s %s\n", "measure (handle interface)", "rounds", "target", "met");
        for (const TableRow& r : rows_) {
            std::string values;
            bool met = !r.rounds.empty();
            for (double v : r.rounds) {
                char text[32];
                std::snprintf(text, sizeof text, values.empty() ? "%.3g" : " %.3g", v);
                values += text;
                met = met && (r.atLeast ? v >= r.bound : v <= r.bound);
            }
            if (r.rounds.empty()) values = r.note.empty() ? "(not run)" : r.note;
            std::fprintf(out, "%-66s %-26s %-9s %s\n", r.name.c_str(), values.c_str(), r.target.c_str(),
                         r.rounds.empty() || r.target[0] == '(' ? "-" : (met ? "yes" : "no"));
        }
    }

private:
    std::vector<TableRow> rows_;
};

}  // namespace tavim::bench
