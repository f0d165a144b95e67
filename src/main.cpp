// vontral: the shortest distance between every pair of residues of a
// structure, measured between their heavy atoms.
//
//   vontral [options] <pdb file>
//
// main reads the options, opens the file, runs the input phase, checks
// that it found residues and runs the report phase; every message and exit
// status is decided here.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <utility>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vontral/vontral.hpp"

namespace {

// Without a file name the usage is the program's first line of help, as it
// always was; after an option error it shows the options and where to
// read of them.
constexpr char kUsageLine[] = "Usage: vontral <pdb file>\n";
constexpr char kOptionUsageLine[] = "Usage: vontral [options] <pdb file> (see vontral --help)\n";

constexpr char kHelp[] =
    "Usage: vontral [options] <pdb file>\n"
    "Print the shortest heavy-atom distance between every pair of residues of a\n"
    "structure, one line per pair: \"NUMBER NUMBER DISTANCE\".  The file is PDB or\n"
    "mmCIF, plain or gzipped (told by its content).\n"
    "\n"
    "  -c, --cutoff D    only the pairs closer than D angstrom (as awk '$3 < D')\n"
    "  -m, --model N     only the atoms of model N (a file without models is model 1)\n"
    "      --by-chain    a residue also ends where the chain or the insertion code\n"
    "                    changes; residues are named CHAIN:NUMBER[ICODE], as A:52A\n"
    "  -j, --threads N   run on N threads (default: the CPUs this process may use)\n"
    "\n"
    "Which atoms and residues (defaults: every conformer, ATOM records, heavy atoms):\n"
    "      --altloc first|all   first: in each residue the atoms without an\n"
    "                    alternate location and those of its first letter\n"
    "      --hetatm polymer|all   also HETATM residues: polymer: those inside a\n"
    "                    polymer chain (MSE and other modified residues); all:\n"
    "                    every one but water\n"
    "      --atoms heavy|all|backbone|sidechain|ca|cb   heavy: names not starting\n"
    "                    with H; all: hydrogens too; backbone: N, CA, C, O, OXT;\n"
    "                    sidechain: side-chain heavy atoms, CA without a side\n"
    "                    chain; ca: CA; cb: CB, CA for glycine (residues left\n"
    "                    without an atom are left out)\n"
    "      --chains A,B  only the residues of these chains\n"
    "\n"
    "Which pairs and what a line says:\n"
    "      --interchain  only pairs of residues in different chains\n"
    "      --min-separation K   of two residues in one chain, only those whose\n"
    "                    positions in it differ by K or more (every pair of chains)\n"
    "      --between SEL1 SEL2   only the pairs of a residue of SEL1 and one of SEL2,\n"
    "                    each /MODEL/CHAINS/RESIDUES as //H,L  /1/A/100-150A\n"
    "                    //*/(HEM) (see the manual); HETATM residues but water\n"
    "                    are read (unless --hetatm says), the selections choose\n"
    "      --closest-atoms   add the two atoms of the closest pair, NAME:SERIAL each\n"
    "      --residue-names   add residue names to the labels, as 52:MET or A:52:MET\n"
    "      --standard    the usual reading: --by-chain --model 1 --altloc first\n"
    "                    --hetatm polymer --residue-names\n"
    "      --format text|tsv|csv|json|jsonl   text: the lines above; the others a\n"
    "                    table with named columns (chain, number, insertion code\n"
    "                    and name of each residue, distance...): tsv and csv with\n"
    "                    a header line, json one array, jsonl one object a line\n"
    "\n"
    "Models (an NMR ensemble, frames written as models), each on its own:\n"
    "      --each-model  every model's report, its number first on each line\n"
    "      --frequencies with --cutoff: for each pair in contact in any model,\n"
    "                    \"LABEL LABEL COUNT FRACTION SMALLEST\"\n"
    "\n"
    "Periodic boxes (every lattice image, the space group not applied):\n"
    "      --periodic    distances to the nearest image in the file's unit cell\n"
    "                    (CRYST1, or _cell in mmCIF; each model's own)\n"
    "      --box A,B,C[,ALPHA,BETA,GAMMA]   the same in this cell (angstrom,\n"
    "                    degrees; angles default 90), for files without one\n"
    "                    (a cutoff must be at most half the box's shortest height)\n"
    "\n"
    "Crystal symmetry (the space group of CRYST1 columns 56-66, or mmCIF's\n"
    "_symmetry.space_group_name_H-M, in the file's unit cell):\n"
    "      --symmetry    with --cutoff: the pairs of residues of the file and of\n"
    "                    its symmetry mates, \"LABEL LABEL DISTANCE CODE\", CODE\n"
    "                    the second residue's image: OPERATOR_ABC (1_555: the\n"
    "                    file's own; A, B, C: 5 + the translation along a, b,\n"
    "                    c); each pair once, at its shortest image\n"
    "      --symmetry-all    the same, each pair once per image within the cutoff\n"
    "\n"
    "  -h, --help        print this help and exit\n"
    "  -V, --version     print the version and exit\n"
    "\n"
    "Options come before the file name; \"--\" ends them, and arguments after the\n"
    "file name are ignored (with a warning on standard error).\n";

constexpr unsigned kMaxThreads = 4096;

struct CommandLine {
  const char* path = nullptr;
  bool each_model = false, frequencies = false;
  std::optional<vontral::TableFormat> table;  // --format other than text
  std::optional<vontral::Mates> symmetry;  // --symmetry, --symmetry-all
  vontral::ReadOptions read = {.details = false};  // the report needs none
  vontral::ReportOptions report;
};

// "ERROR: ..." and the usage line, status 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  std::fputs(kOptionUsageLine, stderr);
  return 1;
}

// The whole of `text` as a number of type T, or false.
template <class T> bool parse_whole(const char* text, T& value) {
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && stop == end && stop != text;
}

// `text` as one of the names of `choices`, or false.
template <class T>
bool parse_choice(const char* text, std::initializer_list<std::pair<const char*, T>> choices,
                  T& value) {
  for (const auto& [word, choice] : choices)
    if (std::strcmp(text, word) == 0) {
      value = choice;
      return true;
    }
  return false;
}

// "A,B" as {"A", "B"}; empty names are left out.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> names;
  for (size_t start = 0; start <= text.size();) {
    size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start)
      names.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// --box's text, "A,B,C" or "A,B,C,ALPHA,BETA,GAMMA": edges above 0,
// angles strictly between 0 and 180 degrees (90 where not given).
bool parse_cell(const char* text, vontral::Cell& cell) {
  double v[6] = {0, 0, 0, 90, 90, 90};
  std::string_view rest = text;
  size_t n = 0;
  for (;;) {
    const size_t comma = std::min(rest.find(','), rest.size());
    const std::string number(rest.substr(0, comma));
    if (n == 6 || !parse_whole(number.c_str(), v[n]) || !std::isfinite(v[n]) || !(v[n] > 0) ||
        (n >= 3 && !(v[n] < 180)))
      return false;
    ++n;
    if (comma == rest.size())
      break;
    rest.remove_prefix(comma + 1);
  }
  if (n != 3 && n != 6)
    return false;
  cell = {v[0], v[1], v[2], v[3], v[4], v[5]};
  return true;
}

// Reads the options before the file name (getopt_long; the first argument
// that is not an option ends them, "--" too, and "-" is a file name).
// Returns -1 to go on, or the exit status.
int parse_command_line(int argc, char* argv[], CommandLine& cl) {
  enum {
    kByChain = 256, kAltloc, kHetatm, kAtoms, kChains, kInterchain, kMinSeparation,
    kClosestAtoms, kResidueNames, kStandard, kEachModel, kFrequencies, kPeriodic, kBox, kFormat,
    kSymmetry, kSymmetryAll, kBetween
  };
  static const option kLong[] = {{"cutoff", required_argument, nullptr, 'c'},
                                 {"model", required_argument, nullptr, 'm'},
                                 {"by-chain", no_argument, nullptr, kByChain},
                                 {"altloc", required_argument, nullptr, kAltloc},
                                 {"hetatm", required_argument, nullptr, kHetatm},
                                 {"atoms", required_argument, nullptr, kAtoms},
                                 {"chains", required_argument, nullptr, kChains},
                                 {"interchain", no_argument, nullptr, kInterchain},
                                 {"min-separation", required_argument, nullptr, kMinSeparation},
                                 {"closest-atoms", no_argument, nullptr, kClosestAtoms},
                                 {"residue-names", no_argument, nullptr, kResidueNames},
                                 {"standard", no_argument, nullptr, kStandard},
                                 {"each-model", no_argument, nullptr, kEachModel},
                                 {"frequencies", no_argument, nullptr, kFrequencies},
                                 {"periodic", no_argument, nullptr, kPeriodic},
                                 {"box", required_argument, nullptr, kBox},
                                 {"format", required_argument, nullptr, kFormat},
                                 {"symmetry", no_argument, nullptr, kSymmetry},
                                 {"symmetry-all", no_argument, nullptr, kSymmetryAll},
                                 {"between", required_argument, nullptr, kBetween},
                                 {"threads", required_argument, nullptr, 'j'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {nullptr, 0, nullptr, 0}};
  std::string cutoff_option, cutoff_text;  // as written, for the cutoff's refusal
  bool hetatm_chosen = false;              // --hetatm itself (not --standard's)
  opterr = 0;  // the messages are ours
  for (;;) {
    // With '+' nothing is permuted: the option comes from argv[optind].
    std::string_view current = optind < argc ? argv[optind] : "";
    bool long_form = current.substr(0, 2) == "--";
    int c = getopt_long(argc, argv, "+:c:m:j:hV", kLong, nullptr);
    if (c == -1)
      break;
    // The option as it was written: "--cutoff" (without "=value") or "-c".
    // getopt gives a short option's letter as c, or as optopt on an error.
    bool error = c == ':' || c == '?';
    std::string name = long_form ? std::string(current.substr(0, current.find('=')))
                                 : std::string("-") + char(error ? optopt : c);
    switch (c) {
    case 'h':
      std::fputs(kHelp, stdout);
      return 0;
    case 'V':
      std::puts("vontral " VONTRAL_VERSION);
      return 0;
    case 'c':
      if (!parse_whole(optarg, cl.report.cutoff) || !std::isfinite(cl.report.cutoff))
        return usage_error("Option " + name + " takes a distance in angstrom, not '" +
                           optarg + "'");
      cutoff_option = name;
      cutoff_text = optarg;
      break;
    case 'm':
      if (!parse_whole(optarg, cl.read.model) || cl.read.model < 1)
        return usage_error("Option " + name + " takes a model number from 1, not '" +
                           optarg + "'");
      break;
    case 'j':
      if (!parse_whole(optarg, cl.report.threads) || cl.report.threads < 1 ||
          cl.report.threads > kMaxThreads)
        return usage_error("Option " + name + " takes a number of threads from 1 to " +
                           std::to_string(kMaxThreads) + ", not '" + optarg + "'");
      break;
    case kByChain:
      cl.read.by_chain = cl.report.by_chain = true;
      break;
    case kAltloc:
      if (!parse_choice(optarg, {{"all", vontral::Altloc::all}, {"first", vontral::Altloc::first}},
                        cl.read.altloc))
        return usage_error("Option " + name + " takes first or all, not '" + optarg + "'");
      break;
    case kHetatm:
      if (!parse_choice(optarg, {{"polymer", vontral::Hetatm::polymer}, {"all", vontral::Hetatm::all}},
                        cl.read.hetatm))
        return usage_error("Option " + name + " takes polymer or all, not '" + optarg + "'");
      hetatm_chosen = true;
      break;
    case kAtoms:
      if (!parse_choice(optarg,
                        {{"heavy", vontral::Atoms::heavy}, {"all", vontral::Atoms::all},
                         {"backbone", vontral::Atoms::backbone},
                         {"sidechain", vontral::Atoms::sidechain}, {"ca", vontral::Atoms::ca},
                         {"cb", vontral::Atoms::cb}},
                        cl.read.atoms))
        return usage_error("Option " + name +
                           " takes heavy, all, backbone, sidechain, ca or cb, not '" + optarg + "'");
      break;
    case kInterchain:
      cl.report.interchain = true;
      break;
    case kMinSeparation:
      if (!parse_whole(optarg, cl.report.min_separation) || cl.report.min_separation < 0)
        return usage_error("Option " + name + " takes a number of residues from 0, not '" +
                           optarg + "'");
      break;
    case kClosestAtoms:
      cl.report.closest_atoms = true;
      cl.read.details = true;  // names and serials
      break;
    case kResidueNames:
      cl.report.residue_names = true;
      cl.read.details = true;
      break;
    case kStandard:  // chains and insertion codes apart, model 1, one conformer
      cl.read.by_chain = cl.report.by_chain = true;
      cl.read.model = 1;
      cl.read.altloc = vontral::Altloc::first;
      cl.read.hetatm = vontral::Hetatm::polymer;
      cl.report.residue_names = true;
      cl.read.details = true;
      break;
    case kEachModel:
      cl.each_model = true;
      break;
    case kFrequencies:
      cl.frequencies = true;
      break;
    case kPeriodic:
      cl.report.box_from_cell = true;
      break;
    case kSymmetry:
      if (!cl.symmetry)
        cl.symmetry = vontral::Mates::shortest;
      break;
    case kSymmetryAll:
      cl.symmetry = vontral::Mates::every;
      break;
    case kBox: {
      vontral::Cell cell;
      if (!parse_cell(optarg, cell))
        return usage_error("Option " + name +
                           " takes A,B,C or A,B,C,ALPHA,BETA,GAMMA (edges in angstrom, angles "
                           "in degrees between 0 and 180), not '" + optarg + "'");
      cl.report.box = vontral::Box::of_cell(cell);
      if (!cl.report.box->valid())
        return usage_error("Option " + name + " takes a cell whose edges each stand at least a " +
                           "tenth of their length off the face of the other two, not '" +
                           optarg + "'");
      break;
    }
    case kFormat: {
      using vontral::TableFormat;
      std::optional<TableFormat> format;
      if (!parse_choice(optarg,
                        {{"text", std::optional<TableFormat>()},
                         {"tsv", std::optional(TableFormat::tsv)},
                         {"csv", std::optional(TableFormat::csv)},
                         {"json", std::optional(TableFormat::json)},
                         {"jsonl", std::optional(TableFormat::jsonl)}},
                        format))
        return usage_error("Option " + name + " takes text, tsv, csv, json or jsonl, not '" +
                           optarg + "'");
      cl.table = format;
      break;
    }
    case kBetween: {  // two arguments: the second is the next word
      if (optind >= argc)
        return usage_error("Option " + name + " takes two selections");
      const char* second = argv[optind++];
      cl.report.between.clear();
      for (const char* text : {static_cast<const char*>(optarg), second}) {
        try {
          cl.report.between.emplace_back(text);
        } catch (const std::invalid_argument& e) {
          if (text == second && optind >= argc)  // the file taken for a second selection
            return usage_error("Option " + name + " takes two selections");
          std::string_view what = e.what();
          if (what.starts_with("vontral: "))
            what.remove_prefix(9);
          return usage_error(std::string(what));
        }
      }
      break;
    }
    case kChains:
      cl.read.chains = split_list(optarg);
      if (cl.read.chains.empty())
        return usage_error("Option " + name + " takes chain names separated by commas, not '" +
                           optarg + "'");
      break;
    case ':':
      return usage_error("Option " + name + " needs a value");
    default:  // '?': unknown, or a value given to an option that takes none
      if (long_form && optopt != 0)
        return usage_error("Option " + name + " takes no value");
      return usage_error("Unknown option " + name);
    }
  }
  if (vontral::check(cl.report).kind == vontral::Refusal::negative_cutoff)
    return usage_error("Option " + cutoff_option + " takes a distance of 0 or more angstrom, not '" +
                       cutoff_text + "'");
  if (cl.frequencies && std::isnan(cl.report.cutoff))
    return usage_error("Option --frequencies needs --cutoff");
  if (cl.report.box && cl.report.box_from_cell)
    return usage_error("Options --box and --periodic cannot be used together");
  if (cl.table)
    cl.read.details = true;  // the tables name each residue
  if (cl.symmetry) {
    const char* option = *cl.symmetry == vontral::Mates::every ? "--symmetry-all" : "--symmetry";
    if (std::isnan(cl.report.cutoff))
      return usage_error(std::string("Option ") + option + " needs --cutoff");
    const char* other = cl.report.box_from_cell     ? "--periodic"
                        : cl.report.box             ? "--box"
                        : cl.each_model             ? "--each-model"
                        : cl.frequencies            ? "--frequencies"
                        : cl.report.closest_atoms   ? "--closest-atoms"
                        : cl.table                  ? "--format"
                        : !cl.report.between.empty() ? "--between"
                                                    : nullptr;
    if (other)
      return usage_error(std::string("Options ") + option + " and " + other +
                         " cannot be used together");
  }
  if (!cl.report.between.empty())
    cl.read = vontral::reading_for_groups(cl.read, hetatm_chosen);
  if (optind >= argc) {
    static const char kTooFew[] = "ERROR: Too few arguments\n";
    std::fwrite(kTooFew, 1, sizeof kTooFew - 1, stderr);
    std::fwrite(kUsageLine, 1, sizeof kUsageLine - 1, stderr);
    return 1;
  }
  cl.path = argv[optind];  // the file; any arguments after it are ignored, with a word
  if (optind + 1 < argc) {
    std::string rest;
    for (int k = optind + 1; k < argc; ++k)
      (rest += ' ') += argv[k];
    std::fprintf(stderr,
                 "WARNING: ignored after the file name:%s (options go before the file)\n",
                 rest.c_str());
  }
  return -1;
}

// A pipe holds 64 KiB by default, so a report written in large blocks
// waits for its reader every few of them.  A larger pipe (as far as the
// system lets this process have one) lets both sides run; if it is refused,
// nothing changes.
void widen_output_pipe() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
}


// The one place where a read's outcome becomes words.  PDB files keep the
// program's messages as they have always been; an mmCIF file is named as
// one.  A read that failed before any residue (a directory, say) is a file
// that contains no residues; one that failed later could not be read.
void print_problem(const char* path, const vontral::Outcome& outcome, bool residues_read) {
  using vontral::Outcome;
  const char* file = outcome.format == vontral::Format::mmcif ? "mmCIF file" : "PDB file";
  switch (outcome.kind) {
  case Outcome::ok:
    return;
  case Outcome::cannot_open:
    if (outcome.error == ENOENT)
      std::fprintf(stderr, "ERROR: %s %s does not exist\n", file, path);
    else
      std::fprintf(stderr, "ERROR: %s %s could not be opened: %s\n", file, path,
                   std::strerror(outcome.error));
    return;
  case Outcome::read_error:
    if (!residues_read) {
      std::fprintf(stderr, "ERROR: %s %s contains no residues\n", file, path);
      return;
    }
    [[fallthrough]];
  case Outcome::corrupt_data:
    std::fprintf(stderr, "ERROR: %s %s could not be read\n", file, path);
    return;
  case Outcome::bad_mmcif:
    std::fprintf(stderr, "ERROR: %s %s %s\n", file, path, outcome.detail.c_str());
    return;
  case Outcome::no_model:
    std::fprintf(stderr, "ERROR: %s %s has no model %d\n", file, path, outcome.model);
    return;
  case Outcome::no_residues:
    std::fprintf(stderr, "ERROR: %s %s contains no residues\n", file, path);
    return;
  }
}

// A computation's refusal (the box: --box, or the file's own cell with
// --periodic, and the cutoff against it), in the program's words.
// `model` names the model of --each-model (0: none).
void print_refusal(const char* path, vontral::Format format, const vontral::Refusal& refusal,
                   int model) {
  using vontral::Refusal;
  const bool mmcif = format == vontral::Format::mmcif;
  const char* file = mmcif ? "mmCIF file" : "PDB file";
  const char* record = mmcif ? "_cell" : "CRYST1";
  const std::string in_model = model ? " in model " + std::to_string(model) : "";
  switch (refusal.kind) {
  case Refusal::none:
    return;
  case Refusal::no_cell:
    std::fprintf(stderr, "ERROR: %s %s has no unit cell (%s)%s for --periodic\n", file, path,
                 record, in_model.c_str());
    return;
  case Refusal::flat_box:  // a cell of the file: --box was checked with the options
    std::fprintf(stderr,
                 "ERROR: %s %s has a unit cell (%s)%s whose edges do not each stand at least "
                 "a tenth of their length off the face of the other two\n",
                 file, path, record, in_model.c_str());
    return;
  case Refusal::cutoff_above_half_height:
    std::fprintf(stderr,
                 "ERROR: cutoff %g is more than half the box's shortest height (%g)%s: a pair "
                 "could be that close through two images\n",
                 refusal.cutoff, refusal.height, in_model.c_str());
    return;
  default: {
    std::string what = refusal.message();
    if (what.starts_with("vontral: "))
      what.erase(0, 9);
    std::fprintf(stderr, "ERROR: %s\n", what.c_str());
    return;
  }
  }
}

// A symmetry computation's refusal, in the program's words.
void print_symmetry_refusal(const char* path, vontral::Format format,
                            const vontral::Refusal& refusal) {
  using vontral::Refusal;
  const bool mmcif = format == vontral::Format::mmcif;
  const char* file = mmcif ? "mmCIF file" : "PDB file";
  switch (refusal.kind) {
  case Refusal::none:
    return;
  case Refusal::no_cell:
    std::fprintf(stderr, "ERROR: %s %s has no unit cell (%s) for --symmetry\n", file, path,
                 mmcif ? "_cell" : "CRYST1");
    return;
  case Refusal::no_space_group:
    std::fprintf(stderr, "ERROR: %s %s names no space group (%s) for --symmetry\n", file, path,
                 mmcif ? "_symmetry.space_group_name_H-M" : "CRYST1 columns 56-66");
    return;
  case Refusal::unknown_space_group:
    std::fprintf(stderr,
                 "ERROR: %s %s names a space group, '%.40s', that is not a Hermann-Mauguin "
                 "symbol of the tables\n",
                 file, path, refusal.space_group.c_str());
    return;
  case Refusal::cutoff_above_half_cell:
    std::fprintf(stderr,
                 "ERROR: cutoff %g is more than half the unit cell's shortest height (%g) for "
                 "--symmetry\n",
                 refusal.cutoff, refusal.height);
    return;
  case Refusal::coarse_coordinates:
    std::fprintf(stderr,
                 "ERROR: coordinates as large as %g are too coarse in single precision for a "
                 "unit cell of shortest height %g\n",
                 refusal.largest, refusal.height);
    return;
  default:
    print_refusal(path, format, refusal, 0);
    return;
  }
}

// Before anything is printed: the computation's refusal on this
// structure, if any, in the program's words (false).
bool usable(const char* path, vontral::Format format, const vontral::Structure& res,
            const vontral::ReportOptions& options, int model) {
  const vontral::Refusal refusal = vontral::check(res, options);
  print_refusal(path, format, refusal, model);
  return !refusal.refused();
}

// With --between, each selection must match a residue of what was read
// (`found`: the groups' bits of every residue, or-ed); else its words.
bool groups_found(const char* path, vontral::Format format, uint8_t found,
                  const vontral::ReportOptions& options) {
  const char* file = format == vontral::Format::mmcif ? "mmCIF file" : "PDB file";
  for (size_t k = 0; k < options.between.size(); ++k)
    if ((found & (1u << k)) == 0) {
      std::fprintf(stderr, "ERROR: selection '%s' matches no residue of %s %s\n",
                   options.between[k].text().c_str(), file, path);
      return false;
    }
  return true;
}

uint8_t groups_in(const vontral::Structure& res, const vontral::ReportOptions& options) {
  uint8_t found = 0;
  for (uint8_t g : vontral::groups_of(res, options))
    found |= g;
  return found;
}

// Standard output, flushed: a failed write is a failure of the run.
int finish_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int err = errno;
    std::fprintf(stderr, "ERROR: Failed to write output%s%s\n", err ? ": " : "",
                 err ? std::strerror(err) : "");
    return 1;
  }
  return 0;
}

// A progress line for a terminal: shown once the report has taken two
// seconds, redrawn at most ten times a second, and wiped when it ends.  On
// anything but a terminal it is never shown.
class ProgressLine {
public:
  void operator()(double done) {
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(2) || now - drawn_ < std::chrono::milliseconds(100))
      return;
    drawn_ = now;
    std::fprintf(stderr, "\rvontral: %3d%%", int(done * 100));
    std::fflush(stderr);
    shown_ = true;
  }
  ~ProgressLine() {
    if (shown_)
      std::fputs("\r\033[K", stderr);
  }

private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), drawn_;
  bool shown_ = false;
};

// The contents of a file that is not a regular one (a pipe, a terminal),
// which cannot be read twice: read once into memory.  None for a regular
// file or a directory, and when it cannot be opened (the read then says
// why); the errno of a read that failed part-way in `error`.
std::optional<std::string> unless_regular(const char* path, int& error) {
  struct stat st;
  error = 0;
  if (stat(path, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
    return std::nullopt;
  FILE* in = std::fopen(path, "rb");
  if (!in)
    return std::nullopt;
  std::string bytes;
  char buf[1 << 16];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, in)) > 0;)
    bytes.append(buf, got);
  if (std::ferror(in))
    error = errno;
  std::fclose(in);
  return bytes;
}

// Every model of the file, each chosen on its own: each model's report
// with its number first on every line, or the contact frequencies over
// the models.  The models are streamed (one held at a time).  Nothing is
// printed before the whole file has been read and every model's box
// checked: the frequencies are counted in that one pass and printed at its
// end; the reports take a second pass.
int report_each_model(const char* path, const CommandLine& cl) {
  int held_error = 0;
  const std::optional<std::string> held = unless_regular(path, held_error);
  auto read_models = [&](const vontral::ModelCallback& each) {
    vontral::ReadOptions options = cl.read;
    options.model = 0;  // every model
    return held ? vontral::read_models(std::span<const char>(*held), options, each)
                : vontral::read_models(path, options, each);
  };
  // The first model whose box is refused, if any: it is refused in order,
  // after what the read itself has to say; and a refusal of the counting
  // itself, after those.
  int refused = 0;
  vontral::Refusal refusal;
  std::optional<vontral::ContactFrequencies> tally;
  std::exception_ptr failed;
  if (cl.frequencies)
    tally.emplace(cl.report);
  bool any = false;  // a model has residues
  uint8_t groups = 0;  // of --between, in any model
  vontral::Outcome outcome = read_models([&](int number, const vontral::Structure& res) {
    any |= !res.empty();
    groups |= groups_in(res, cl.report);
    if (refused == 0 && !res.empty() && (refusal = vontral::check(res, cl.report)).refused())
      refused = number;
    if (tally && refused == 0 && !failed) {
      try {
        tally->add(res);
      } catch (const std::invalid_argument&) {
        failed = std::current_exception();
      }
    }
    return true;
  });
  if (outcome && held_error != 0) {
    outcome.kind = vontral::Outcome::read_error;
    outcome.error = held_error;
  }
  if (!outcome) {
    print_problem(path, outcome, any);
    return 1;
  }
  if (refused != 0) {
    print_refusal(path, outcome.format, refusal, refused);
    return 1;
  }
  if (failed)
    std::rethrow_exception(failed);
  if (!groups_found(path, outcome.format, groups, cl.report))
    return 1;
  widen_output_pipe();
  if (tally && cl.table) {
    tally->print(stdout, *cl.table);
  } else if (tally) {
    tally->print(stdout);
  } else if (cl.table) {
    vontral::PairTable table(stdout, *cl.table, cl.report, true);
    read_models([&](int number, const vontral::Structure& res) {
      return res.empty() || table.add(res, number);
    });
    table.finish();
  } else {
    read_models([&](int number, const vontral::Structure& res) {
      vontral::ReportOptions options = cl.report;
      options.line_prefix = std::to_string(number);
      return res.empty() || vontral::print_pair_distances(res, stdout, options);
    });
  }
  return finish_output();
}

}  // namespace

int main(int argc, char* argv[]) {
  CommandLine cl;
  if (int status = parse_command_line(argc, argv, cl); status >= 0)
    return status == 0 ? finish_output() : status;  // --help, --version, or an error
  const char* path = cl.path;
  cl.read.threads = cl.report.threads;
  try {
    if (cl.each_model || cl.frequencies)
      return report_each_model(path, cl);
    vontral::ReadResult input = vontral::read_residues(path, cl.read);
    const vontral::Structure& res = input.structure;
    if (!input.outcome) {
      print_problem(path, input.outcome, !res.empty());
      return 1;
    }
    if (cl.symmetry) {
      const vontral::Refusal refusal = vontral::check_symmetry(res, cl.report);
      if (refusal.refused()) {
        print_symmetry_refusal(path, input.outcome.format, refusal);
        return 1;
      }
      widen_output_pipe();
      vontral::print_symmetry_contacts(res, stdout, cl.report, *cl.symmetry);
      return finish_output();
    }
    if (!usable(path, input.outcome.format, res, cl.report, 0))
      return 1;
    if (!groups_found(path, input.outcome.format, groups_in(res, cl.report), cl.report))
      return 1;
    widen_output_pipe();
    ProgressLine progress;
    vontral::ReportOptions options = cl.report;
    if (isatty(STDERR_FILENO))
      options.progress = [&progress](double done) { progress(done); };
    if (cl.table)
      vontral::print_pair_table(res, stdout, *cl.table, options);
    else
      vontral::print_pair_distances(res, stdout, options);
  } catch (const std::bad_alloc&) {
    std::fputs("ERROR: Out of memory\n", stderr);
    return 1;
  } catch (const std::invalid_argument& e) {  // a refusal that check() did not foresee
    std::string_view what = e.what();
    if (what.substr(0, 9) == "vontral: ")
      what.remove_prefix(9);
    std::fprintf(stderr, "ERROR: %.*s\n", int(what.size()), what.data());
    return 1;
  }
  return finish_output();
}
