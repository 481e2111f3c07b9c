// rowmender-fuzz: damages small healthy databases that it makes itself, recovers each
// damaged file with rowmender-cli in a child process, and reports what went wrong: crashes,
// sanitizer reports, hangs and slow files, inputs that changed, files left behind.
//
//   rowmender-fuzz [--seed S] [--count N] [--start I | --only I] [--timeout SECONDS]
//                  [--slow SECONDS] [--cli PATH] [--work DIR] [--findings DIR]
//                  [--list] [--verbose] [--save-fixtures DIR] [--oracle]
//
// Case I of seed S is the same damage on every run (docs/fuzzing.md). Exit codes: 0 no
// finding, 1 findings (kept in the findings folder), 2 could not start, 130 interrupted.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Case.h"
#include "Child.h"
#include "Damage.h"
#include "Fixtures.h"
#include "Oracle.h"
#include "Random.h"

using namespace rowmender::fuzz;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: rowmender-fuzz [--seed S] [--count N] [--start I | --only I]\n"
    "                      [--timeout SECONDS] [--slow SECONDS] [--cli PATH]\n"
    "                      [--work DIR] [--findings DIR] [--list] [--verbose]\n"
    "                      [--save-fixtures DIR] [--oracle]\n"
    "\n"
    "Damages small databases it makes itself and recovers each damaged file with\n"
    "rowmender-cli, reporting crashes, sanitizer reports, hangs (killed at --timeout,\n"
    "default 120 s), files slower than --slow (default 10 s), inputs that changed and\n"
    "files left behind. Cases I to I+N-1 of seed S (default: seed 1, cases 0 to 99).\n"
    "--cli defaults to rowmender-cli beside this program; --work (scratch) and --findings\n"
    "to fuzz-work and fuzz-findings in the folder above it. --list prints each case's\n"
    "damage without running it; --save-fixtures writes the healthy fixtures into DIR.\n"
    "--oracle also checks what came back against the fixtures' rows: rows of untouched\n"
    "pages lost without the report saying so, rows in the wrong table, invented rows,\n"
    "losses reported that did not happen.\n";

struct Options {
    uint64_t seed = 1;
    uint64_t start = 0;
    uint64_t count = 100;
    double timeout = 120;
    double slow = 10;
    std::string cli, work, findings, saveFixtures;
    bool list = false;
    bool verbose = false;
    bool oracle = false;
};

// Parses a whole decimal argument; the leading '-' check stops strtoull from silently wrapping a
// negative such as "-1" into a huge count, and trailing text such as "10x" is rejected.
bool Number(const char* text, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *text != '\0' && *text != '-' && *end == '\0';
}

// Accepts only a fully consumed number above zero, so "0", "-3" or "5s" fail and the option is
// reported as bad.
bool Seconds(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return *text != '\0' && *end == '\0' && value > 0;
}

// Returns -1 when parsing succeeded, else the exit code to end with.
int Parse(int argc, char** argv, Options& o) {
    // Options that take a value read argv[i + 1] and skip it at the loop's end; when the option is
    // last, the value is "", which every check below rejects, so "--seed" alone ends with exit
    // code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        bool ok = true;
        // Help goes to stdout and ends the program with exit code 0, ignoring any later options.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--list" || arg == "--verbose" || arg == "--oracle") {
            (arg == "--list" ? o.list : arg == "--verbose" ? o.verbose : o.oracle) = true;
            // These flags take no value, so the step past a value at the loop's end is skipped.
            continue;
        } else if (arg == "--seed") {
            ok = Number(value, o.seed);
        } else if (arg == "--count") {
            ok = Number(value, o.count);
        } else if (arg == "--start") {
            ok = Number(value, o.start);
        } else if (arg == "--only") {
            // --only sets the start and a count of 1, but options are read in order, so "--only 7
            // --count 3" still runs cases 7 to 9.
            ok = Number(value, o.start);
            o.count = 1;
        } else if (arg == "--timeout" || arg == "--slow") {
            ok = Seconds(value, arg == "--timeout" ? o.timeout : o.slow);
        } else if (arg == "--cli" || arg == "--work" || arg == "--findings" ||
                   arg == "--save-fixtures") {
            (arg == "--cli"        ? o.cli
             : arg == "--work"     ? o.work
             : arg == "--findings" ? o.findings
                                   : o.saveFixtures) = value;
            // A path option needs a non-empty value; an empty one would fall back to nothing
            // useful, so it counts as bad.
            ok = *value != '\0';
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "rowmender-fuzz: bad option '%s'\n\n%s", arg.c_str(), kUsage);
            return 2;
        }
        ++i;
    }
    // Defaults are found from the running binary's own path through /proc: for
    // /x/bin/rowmender-fuzz the child is /x/bin/rowmender-cli and the folders are /x/fuzz-work and
    // /x/fuzz-findings.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    if (o.cli.empty())
        o.cli = (bin / "rowmender-cli").string();
    if (o.work.empty())
        o.work = (bin.parent_path() / "fuzz-work").string();
    if (o.findings.empty())
        o.findings = (bin.parent_path() / "fuzz-findings").string();
    // Both folders are made absolute and normalized, so the joined paths used later (work +
    // "/case", findings + "/…") name the same place however the option was written.
    o.work = fs::absolute(o.work).lexically_normal().string();
    o.findings = fs::absolute(o.findings).lexically_normal().string();
    return -1;
}

// Totals over all cases of the run, filled by Record and Check and printed once by Summary.
struct Tally {
    std::map<std::string, int> byKind;  // finding kind -> cases
    std::map<int, int> exitCodes;
    // Distinct findings: kind and signature -> cases, and the folder of the first.
    std::map<std::string, std::pair<int, std::string>> distinct;
    // Every case is kept here; Summary sorts a copy and shows only the five slowest.
    std::vector<std::pair<double, uint64_t>> slowest;  // seconds, case
    uint64_t cases = 0;
    uint64_t withFindings = 0;
    // The oracle's counts: cases judged and not, rows of untouched pages and those lost.
    uint64_t judged = 0;
    std::map<std::string, int> unjudgeable;  // reason -> cases
    uint64_t intactRows = 0;
    uint64_t missingIntact = 0;
    uint64_t changedIntact = 0;
    uint64_t casesMissingIntact = 0;
};

// The text kept with a finding and printed with it; with no outcome (the --list mode) it holds
// only the case line and its damage lines.
std::string About(const Options& o, uint64_t index, const Fixture& fixture,
                  const std::vector<std::string>& damage, const CaseOutcome* outcome) {
    std::string text = "seed " + std::to_string(o.seed) + ", case " + std::to_string(index) +
                       ": fixture " + fixture.name + " (" + fixture.what + ")\n";
    for (const std::string& line : damage)
        text += "  damage: " + line + "\n";
    if (!outcome)
        return text;
    text += "  result: " + Ending(outcome->child) + "\n";
    for (const std::string& kind : outcome->findings)
        text += "  finding: " + kind + "\n";
    if (!outcome->signature.empty())
        text += "  signature: " + outcome->signature + "\n";
    if (!outcome->detail.empty())
        text += "  detail: " + outcome->detail + "\n";
    text += "  replay: rowmender-fuzz --seed " + std::to_string(o.seed) + " --only " +
            std::to_string(index) + "\n" +
            "     or: rowmender-cli db.sqlite /tmp/out.sqlite   (in this folder)\n";
    return text;
}

// Every case is counted, but the exit-code tally only takes children that exited, and a case
// without findings stops before anything is saved.
void Record(const Options& o, uint64_t index, const Fixture& fixture, const DatabaseFiles& files,
            const std::vector<std::string>& damage, const CaseOutcome& outcome,
            const CaseSetup& setup, Tally& tally) {
    tally.cases++;
    if (outcome.child.exited)
        tally.exitCodes[outcome.child.code]++;
    tally.slowest.emplace_back(outcome.child.seconds, index);
    if (outcome.findings.empty())
        return;
    tally.withFindings++;
    const std::string about = About(o, index, fixture, damage, &outcome);
    // The folder is named after the first finding: kind crash, seed 1, case 42 gives
    // <findings>/crash-s1-i42-<fixture name>, so a replayed case writes into the same folder.
    const std::string folder = o.findings + "/" + outcome.findings.front() + "-s" +
                               std::to_string(o.seed) + "-i" + std::to_string(index) + "-" +
                               fixture.name;
    if (!SaveFinding(setup, files, about, folder))
        std::fprintf(stderr, "rowmender-fuzz: could not save all of %s\n", folder.c_str());
    for (const std::string& kind : outcome.findings) {
        tally.byKind[kind]++;
        const auto own = outcome.kindSignatures.find(kind);
        // A kind with its own signature from the oracle is keyed with the fixture's name;
        // otherwise the case's general signature, or the bare kind when there is none. Cases
        // sharing a key count as one distinct finding.
        auto& entry = tally.distinct[own != outcome.kindSignatures.end()
                                         ? kind + ": " + fixture.name + ": " + own->second
                                     : outcome.signature.empty() ? kind
                                                                 : kind + ": " + outcome.signature];
        // Only the first case of a distinct finding keeps its folder as the example shown in the
        // summary.
        if (entry.first++ == 0)
            entry.second = folder;
    }
    std::printf("FINDING case %llu (%s): %s\n%s", static_cast<unsigned long long>(index),
                outcome.findings.front().c_str(), folder.c_str(), about.c_str());
    std::fflush(stdout);
}

void Summary(const Options& o, const Tally& t, bool interrupted) {
    std::printf("\nDistinct findings:\n");
    for (const auto& [key, entry] : t.distinct)
        std::printf("  %dx %s\n     e.g. %s\n", entry.first, key.c_str(), entry.second.c_str());
    if (t.distinct.empty())
        std::printf("  none\n");
    std::vector<std::pair<double, uint64_t>> slowest = t.slowest;
    // Sorting through reverse iterators orders the cases from slowest to fastest.
    std::sort(slowest.rbegin(), slowest.rend());
    std::printf("Slowest cases:");
    for (size_t i = 0; i < slowest.size() && i < 5; ++i)
        std::printf(" %llu (%.2f s)", static_cast<unsigned long long>(slowest[i].second),
                    slowest[i].first);
    std::printf("\nExit codes:");
    for (const auto& [code, n] : t.exitCodes)
        std::printf(" %d: %d", code, n);
    if (t.judged > 0 || !t.unjudgeable.empty()) {
        // With 200 rows of untouched pages and 3 not back this prints 98.50%; with no such rows it
        // prints 100% instead of dividing by zero.
        std::printf(
            "\nOracle: %llu cases judged; rows of untouched pages: %llu, back: %.2f%%;"
            " not back: %llu (%llu of them back changed) in %llu cases\n",
            static_cast<unsigned long long>(t.judged),
            static_cast<unsigned long long>(t.intactRows),
            t.intactRows ? 100.0 * static_cast<double>(t.intactRows - t.missingIntact) /
                               static_cast<double>(t.intactRows)
                         : 100.0,
            static_cast<unsigned long long>(t.missingIntact),
            static_cast<unsigned long long>(t.changedIntact),
            static_cast<unsigned long long>(t.casesMissingIntact));
        for (const auto& [why, n] : t.unjudgeable)
            std::printf("  not judged: %d cases: %s\n", n, why.c_str());
    }
    std::string kinds;
    for (const auto& [kind, n] : t.byKind)
        kinds += ", " + std::to_string(n) + " " + kind;
    if (t.withFindings > 0)
        kinds += " (kept in " + o.findings + ")";
    std::printf("\nrowmender-fuzz: seed %llu, cases %llu..%llu: %llu run%s, %llu with findings%s\n",
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.start),
                static_cast<unsigned long long>(o.start + o.count - 1),
                static_cast<unsigned long long>(t.cases), interrupted ? " (interrupted)" : "",
                static_cast<unsigned long long>(t.withFindings), kinds.c_str());
}

// The oracle's judgement of a run that ended by itself, added to its findings.
void Check(const Truth& truth, const DatabaseFiles& original, const DatabaseFiles& damaged,
           const CaseSetup& setup, CaseOutcome& outcome, Tally& tally) {
    const auto found = [&](const char* kind) {
        return std::find(outcome.findings.begin(), outcome.findings.end(), kind) !=
               outcome.findings.end();
    };
    // Only a child that exited by itself without a crash or sanitizer finding is judged; its
    // output files are the ones read below.
    if (!outcome.child.exited || found("crash") || found("sanitizer"))
        return;
    const Touched touched = Touch(truth, original, damaged);
    if (!touched.judgeable) {
        // The reason is cut at " (" so that reasons carrying a page number, such as a changed
        // freelist trunk page, are tallied as one reason.
        tally.unjudgeable[touched.why.substr(0, touched.why.find(" ("))]++;
        return;
    }
    // Judge reads the recovered file and the JSON report from the case folder's out folder, where
    // the child was run.
    const Verdict v = Judge(truth, touched, setup.folder + "/out/recovered.sqlite",
                            setup.folder + "/out/report.json");
    tally.judged++;
    tally.intactRows += v.intactRows;
    tally.missingIntact += v.missingIntact;
    tally.changedIntact += v.changedIntact;
    tally.casesMissingIntact += v.missingIntact > 0 ? 1 : 0;
    outcome.findings.insert(outcome.findings.end(), v.findings.begin(), v.findings.end());
    // map::insert keeps a kind's existing signature when the outcome already holds one.
    outcome.kindSignatures.insert(v.signatures.begin(), v.signatures.end());
    std::string pages;
    for (const uint32_t page : touched.pages)
        pages += (pages.empty() ? "" : " ") + std::to_string(page);
    // The oracle's detail is added only with a finding, and the touched-page list is cut to 300
    // characters to keep the text short.
    if (!v.findings.empty())
        outcome.detail += "oracle: pages touched: " + pages.substr(0, 300) +
                          "; rows of untouched pages: " + std::to_string(v.intactRows) +
                          ", not back: " + std::to_string(v.missingIntact) + v.detail;
}

// Each fixture becomes <name>.db with its -wal and -journal beside it. Putting the write before
// "&& ok" means every file is still attempted after a failure.
bool SaveFixtures(const std::vector<Fixture>& fixtures, const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    bool ok = !ec;
    for (const Fixture& f : fixtures) {
        const std::string path = folder + "/" + f.name + ".db";
        ok = WriteFile(path, f.files.main) && ok;
        if (!f.files.wal.empty())
            ok = WriteFile(path + "-wal", f.files.wal) && ok;
        if (!f.files.journal.empty())
            ok = WriteFile(path + "-journal", f.files.journal) && ok;
        std::printf("%s.db: %s\n", f.name.c_str(), f.what.c_str());
    }
    if (!ok)
        std::fprintf(stderr, "rowmender-fuzz: cannot write the fixtures into %s\n", folder.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int code = Parse(argc, argv, o); code >= 0)
        return code;
    // The child program must be runnable only when cases are run; listing and saving fixtures
    // never start it.
    if (!o.list && o.saveFixtures.empty() && access(o.cli.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "rowmender-fuzz: cannot run %s\n", o.cli.c_str());
        return 2;
    }
    std::vector<Fixture> fixtures;
    std::string error;
    // The fixtures are made anew on every run, so --list and --save-fixtures need a writable work
    // folder too.
    if (!MakeFixtures(o.work + "/fixtures", fixtures, error)) {
        std::fprintf(stderr, "rowmender-fuzz: cannot make the fixtures: %s\n", error.c_str());
        return 2;
    }
    if (!o.saveFixtures.empty())
        return SaveFixtures(fixtures, o.saveFixtures) ? 0 : 2;
    // Without --oracle, or when RecordTruth fails, a fixture's Truth stays unusable; Touch then
    // marks its cases unjudgeable instead of stopping the run.
    std::vector<Truth> truths(fixtures.size());
    for (size_t i = 0; o.oracle && !o.list && i < fixtures.size(); ++i)
        if (!RecordTruth(o.work + "/truth", fixtures[i].files, truths[i]))
            std::fprintf(stderr, "rowmender-fuzz: no oracle for %s: %s\n", fixtures[i].name.c_str(),
                         truths[i].why.c_str());
    // Installed before the loop, so an interrupt ends the loop between cases and the summary is
    // still printed.
    InstallStopHandlers();
    const CaseSetup setup{o.work + "/case", o.cli, o.timeout, o.slow};
    Tally tally;
    for (uint64_t index = o.start; index < o.start + o.count && !StopRequested(); ++index) {
        // Fixtures are used in turn: with three fixtures, case 7 uses fixture 1.
        const Fixture& fixture = fixtures[index % fixtures.size()];
        // The damage works on a copy, so the healthy files stay available to Check for the
        // page-by-page comparison.
        DatabaseFiles files = fixture.files;
        // The generator depends only on the seed and the index, so one case can be replayed alone
        // and gives the same damage.
        Rng rng = CaseRng(o.seed, index);
        const std::vector<std::string> damage = Damage(files, rng);
        if (o.list) {
            std::fputs(About(o, index, fixture, damage, nullptr).c_str(), stdout);
            continue;
        }
        CaseOutcome outcome = RunCase(setup, files);
        // A child that could not be started ends the whole run with exit code 2, since no later
        // case could run either.
        if (!outcome.child.started) {
            std::fprintf(stderr, "rowmender-fuzz: %s\n", outcome.child.error.c_str());
            return 2;
        }
        // A case interrupted by a stop request is dropped without being judged or recorded.
        if (StopRequested())
            break;
        if (o.oracle)
            Check(truths[index % fixtures.size()], fixture.files, files, setup, outcome, tally);
        Record(o, index, fixture, files, damage, outcome, setup, tally);
        // Without --verbose a progress line is printed every 50 cases.
        if (o.verbose)
            std::printf("case %llu %s: %s\n", static_cast<unsigned long long>(index),
                        fixture.name.c_str(), Ending(outcome.child).c_str());
        else if (tally.cases % 50 == 0)
            std::printf("[%llu/%llu] %llu with findings\n",
                        static_cast<unsigned long long>(tally.cases),
                        static_cast<unsigned long long>(o.count),
                        static_cast<unsigned long long>(tally.withFindings));
        std::fflush(stdout);
    }
    // Listing prints no summary and always exits with 0.
    if (o.list)
        return 0;
    Summary(o, tally, StopRequested());
    // An interrupted run exits with 130 even when findings were kept.
    if (StopRequested())
        return 130;
    return tally.withFindings > 0 ? 1 : 0;
}
