/*
 * Runs one fuzz case from start to finish and judges it. RunCase rebuilds the scratch folder,
 * writes the inputs listed by Inputs into in/, and starts the CLI through RunChild with TMPDIR
 * pointed at tmp/. It then reads the child's ending, its stderr, in/ and tmp/ to collect the
 * findings and a signature. SaveFinding reads the streams and report that a run left in
 * setup.folder, so it has to follow RunCase on the same setup.
 */
#include "Case.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rowmender::fuzz {
namespace fs = std::filesystem;
namespace {

// The base name of the main input; each sidecar adds its suffix to it.
constexpr const char* kInput = "db.sqlite";

// The CLI's documented exit codes (rowmender-cli --help).
bool Documented(int code) {
    return code == 0 || code == 1 || code == 2 || code == 3 || code == 4 || code == 64 ||
           code == 130;
}

// One input file: its name suffix and a pointer to the DatabaseFiles member that holds its bytes,
// so a single loop covers the main file and its sidecars.
struct Sidecar {
    const char* suffix;
    const Bytes DatabaseFiles::*bytes;
};
constexpr Sidecar kFiles[] = {{"", &DatabaseFiles::main},
                              {"-wal", &DatabaseFiles::wal},
                              {"-journal", &DatabaseFiles::journal}};

std::string ReadText(const fs::path& path) {
    Bytes bytes;
    ReadFile(path.string(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

// The files written for a case: name -> bytes. The main file is written even when empty.
std::vector<std::pair<std::string, const Bytes*>> Inputs(const DatabaseFiles& files) {
    std::vector<std::pair<std::string, const Bytes*>> inputs;
    for (const Sidecar& s : kFiles) {
        const Bytes& bytes = files.*s.bytes;
        if (s.suffix[0] == '\0' || !bytes.empty())
            inputs.emplace_back(std::string(kInput) + s.suffix, &bytes);
    }
    return inputs;
}

// Sorted names of a folder's entries. An error opening the folder is swallowed and gives an empty
// list, so an unreadable tmp/ reports no leftover.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Path of a source file relative to the project (sanitizer reports name absolute paths).
std::string Relative(std::string text) {
    const std::string root = std::string(ROWMENDER_SOURCE_DIR) + "/";
    // Every occurrence of the root is erased, not just a leading one, so each path in a report
    // line loses it.
    for (size_t at; (at = text.find(root)) != std::string::npos;)
        text.erase(at, root.size());
    return text;
}

// The first frame of a sanitizer report that lies in the project's own sources.
std::string ProjectFrame(std::istringstream& lines) {
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" in ") != std::string::npos &&
            line.find(ROWMENDER_SOURCE_DIR) != std::string::npos)
            return Relative(line.substr(line.find(" in ") + 4));
        if (line.find("SUMMARY:") != std::string::npos)
            break;
    }
    return "no frame in the project";
}

// Returns on the first matching line. A UBSan "runtime error:" line is kept, cut to 240
// characters. For an "ERROR: " line that names a sanitizer, "ERROR: AddressSanitizer:
// heap-buffer-overflow on address ..." keeps "AddressSanitizer: heap-buffer-overflow" and drops
// the address, then appends the first project frame. The result is empty when no line matches.
std::string SanitizerSignature(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (const size_t at = line.find("runtime error:"); at != std::string::npos)
            return Relative(line).substr(0, 240);
        for (const char* tool :
             {"AddressSanitizer:", "LeakSanitizer:", "UndefinedBehaviorSanitizer:"}) {
            const size_t at = line.find(tool);
            if (line.find("ERROR: ") == std::string::npos || at == std::string::npos)
                continue;
            std::string kind = line.substr(at);
            kind = kind.substr(0, kind.find(" on address"));
            return kind + " in " + ProjectFrame(lines).substr(0, 200);
        }
    }
    return {};
}

bool HasSanitizerReport(const std::string& err) {
    return err.find("ERROR: AddressSanitizer") != std::string::npos ||
           err.find("ERROR: LeakSanitizer") != std::string::npos ||
           err.find("ERROR: UndefinedBehaviorSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

// What differs in in/ from what was written.
std::string InputChanges(const fs::path& in, const DatabaseFiles& files) {
    std::string changes;
    std::vector<std::string> written;
    for (const auto& [name, bytes] : Inputs(files)) {
        written.push_back(name);
        // The file is read before its existence is tested, but the exists test decides first, so a
        // missing file is reported as removed, never as modified.
        const std::string now = ReadText(in / name);
        if (!fs::exists(in / name))
            changes += name + " removed; ";
        else if (now.size() != bytes->size() ||
                 std::memcmp(now.data(), bytes->data(), now.size()) != 0)
            changes += name + " modified; ";
    }
    // Sorted for binary_search. Any name in in/ that was not written is reported as created.
    std::sort(written.begin(), written.end());
    for (const std::string& name : Names(in))
        if (!std::binary_search(written.begin(), written.end(), name))
            changes += name + " created; ";
    return changes;
}

}  // namespace

// The checks run in this order: not started, timed out, exited, signal. A timed-out child dies of
// SIGKILL, so the timeout test must come before the signal case.
std::string Ending(const ChildResult& child) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", child.seconds);
    if (!child.started)
        return "not started: " + child.error;
    if (child.timedOut)
        return std::string("killed at the timeout after ") + seconds;
    if (child.exited)
        return "exit code " + std::to_string(child.code) + " after " + seconds;
    return "signal " + std::to_string(child.signal) + " (" + strsignal(child.signal) + ") after " +
           seconds;
}

CaseOutcome RunCase(const CaseSetup& setup, const DatabaseFiles& files) {
    CaseOutcome outcome;
    const fs::path root = setup.folder;
    std::error_code ec;
    // Errors from removing and creating the folders are ignored; only the writes of the inputs are
    // checked.
    fs::remove_all(root, ec);
    for (const char* sub : {"in", "out", "tmp"})
        fs::create_directories(root / sub, ec);
    for (const auto& [name, bytes] : Inputs(files))
        if (!WriteFile((root / "in" / name).string(), *bytes)) {
            outcome.child.error = "cannot write " + (root / "in" / name).string();
            return outcome;
        }
    const std::vector<std::string> argv = {
        setup.cli, "--report", (root / "out/report.json").string(), (root / "in" / kInput).string(),
        (root / "out/recovered.sqlite").string()};
    std::vector<std::string> env = {"TMPDIR=" + (root / "tmp").string()};
    // A UBSAN_OPTIONS already set by the caller is kept as it is. Otherwise stack traces are asked
    // for, which ProjectFrame needs in order to find a frame.
    if (!std::getenv("UBSAN_OPTIONS"))
        env.emplace_back("UBSAN_OPTIONS=print_stacktrace=1");
    outcome.child = RunChild(argv, env, (root / "stdout.txt").string(),
                             (root / "stderr.txt").string(), setup.timeoutSeconds);
    if (!outcome.child.started)
        return outcome;
    const ChildResult& c = outcome.child;
    const std::string err = ReadText(root / "stderr.txt");
    // A crash is either a signal the child got other than through the timeout's kill, or an exit
    // code that Documented rejects.
    if ((!c.exited && !c.timedOut && c.signal != 0) || (c.exited && !Documented(c.code)))
        outcome.findings.emplace_back("crash");
    if (HasSanitizerReport(err)) {
        outcome.findings.emplace_back("sanitizer");
        outcome.signature = SanitizerSignature(err);
    } else if (!outcome.findings.empty()) {
        // Without a sanitizer report, the ending without its timing is the signature, for example
        // "signal 11 (Segmentation fault)". A run that was only slow or hung gets no signature.
        outcome.signature = Ending(c).substr(0, Ending(c).find(" after"));
    }
    // A timed-out run is counted as a hang and is never also counted as slow.
    if (c.timedOut)
        outcome.findings.emplace_back("hang");
    else if (c.seconds > setup.slowSeconds)
        outcome.findings.emplace_back("slow");
    if (const std::string changes = InputChanges(root / "in", files); !changes.empty()) {
        outcome.findings.emplace_back("changed");
        outcome.detail += "input folder: " + changes;
    }
    // Leftovers count only for a run that ended by itself, because a killed run had no chance to
    // clean up tmp/. The detail names the first entry in sorted order, plus "..." when there are
    // more.
    if (!c.timedOut) {
        if (const std::vector<std::string> left = Names(root / "tmp"); !left.empty()) {
            outcome.findings.emplace_back("leftover");
            outcome.detail +=
                "left in TMPDIR: " + left.front() + (left.size() > 1 ? " ..." : "") + "; ";
        }
    }
    return outcome;
}

bool SaveFinding(const CaseSetup& setup, const DatabaseFiles& files, const std::string& about,
                 const std::string& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    bool ok = !ec;
    for (const auto& [name, bytes] : Inputs(files))
        ok = WriteFile((fs::path(folder) / name).string(), *bytes) && ok;
    for (const char* stream : {"stdout.txt", "stderr.txt"}) {
        fs::copy_file(fs::path(setup.folder) / stream, fs::path(folder) / stream,
                      fs::copy_options::overwrite_existing, ec);
        ok = ok && !ec;
    }
    if (fs::exists(fs::path(setup.folder) / "out/report.json"))
        fs::copy_file(fs::path(setup.folder) / "out/report.json", fs::path(folder) / "report.json",
                      fs::copy_options::overwrite_existing, ec);
    std::ofstream text(fs::path(folder) / "case.txt");
    text << about;
    // True only when the folder was made, every input was written, both streams were copied and
    // case.txt was written; the optional report's copy does not count.
    return ok && static_cast<bool>(text);
}

}  // namespace rowmender::fuzz
