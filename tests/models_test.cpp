// The models of a file, streamed one at a time (read_models): which models
// a file has and in what order, in PDB and mmCIF alike; each one what
// read_residues gives for its number; the frequencies counted model by
// model; and memory that follows one model, however many a file holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using namespace cli;

// One atom of a fixture: its model (0: before any MODEL record), chain,
// residue number and name, atom name and position.
struct Atom {
  int model;
  char chain;
  int residue;
  const char* residue_name;
  const char* name;
  float x, y, z;
};

std::string pdb_atom(int serial, const Atom& a) {
  char line[100];
  std::snprintf(line, sizeof line, "ATOM  %5d  %-3s %3s %c%4d    %8.3f%8.3f%8.3f  1.00  0.00           %c\n",
                serial, a.name, a.residue_name, a.chain, a.residue, a.x, a.y, a.z, a.name[0]);
  return line;
}

// The atoms as a PDB file: a MODEL record where the model changes (none
// for model 0), ENDMDL after each model.
std::string pdb_of(const std::vector<Atom>& atoms) {
  std::string text;
  int model = 0;
  for (size_t k = 0; k < atoms.size(); ++k) {
    const Atom& a = atoms[k];
    if (k == 0 || a.model != model) {
      if (model != 0)
        text += "ENDMDL\n";
      model = a.model;
      if (model != 0)
        text += "MODEL     " + std::to_string(model) + "\n";
    }
    text += pdb_atom(int(k) + 1, a);
  }
  if (model != 0)
    text += "ENDMDL\n";
  return text + "END\n";
}

// The atoms as mmCIF: one _atom_site row each.  `settled`: the cell and
// the entities come before the table (as the wwPDB writes them), else
// after it.
std::string cif_of(const std::vector<Atom>& atoms, bool settled = true) {
  const std::string before =
      "_cell.length_a 40\n_cell.length_b 40\n_cell.length_c 40\n_cell.angle_alpha 90\n"
      "_cell.angle_beta 90\n_cell.angle_gamma 90\n"
      "_entity.id 1\n_entity.type polymer\n_struct_asym.id A\n_struct_asym.entity_id 1\n";
  std::string text = "data_models\n" + (settled ? before : std::string());
  text += "loop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
          "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.label_asym_id\n"
          "_atom_site.label_entity_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
          "_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.pdbx_PDB_model_num\n";
  for (size_t k = 0; k < atoms.size(); ++k) {
    const Atom& a = atoms[k];
    char row[200];
    std::snprintf(row, sizeof row, "ATOM %zu %c %s %s %c 1 %d %.3f %.3f %.3f %d\n", k + 1,
                  a.name[0], a.name, a.residue_name, a.chain, a.residue, a.x, a.y, a.z,
                  a.model == 0 ? 1 : a.model);
    text += row;
  }
  return text + (settled ? std::string() : before);
}

// Each model handed: its number and its residue numbers.
using Seen = std::vector<std::pair<int, std::vector<int>>>;

Seen streamed(const std::string& text, const vontral::ReadOptions& options = {},
              vontral::Outcome* outcome = nullptr) {
  Seen seen;
  vontral::Outcome o = vontral::read_models(
      std::span<const char>(text), options, [&](int number, const vontral::Structure& res) {
        seen.push_back({number, res.residue_numbers});
        EXPECT_EQ(res.model_numbers, std::vector<int32_t>{number});
        return true;
      });
  if (outcome)
    *outcome = o;
  return seen;
}

const std::vector<Atom> kTwoThenOne = {
    {2, 'A', 1, "ALA", "CA", 0, 0, 0},  {2, 'A', 2, "GLY", "CA", 3.8f, 0, 0},
    {2, 'A', 3, "SER", "CA", 7.6f, 0, 0}, {1, 'A', 1, "ALA", "CA", 0, 1, 0},
    {1, 'A', 2, "GLY", "CA", 3.8f, 1, 0}, {1, 'A', 4, "SER", "CA", 9, 2, 0},
};

struct OrderCase {
  const char* name;
  std::string text;
  Seen want;
};

// Which models a file has, and their order: the file's, in every format.
TEST(Models, AreTheFilesInFileOrder) {
  const std::vector<Atom> before_two = {{0, 'A', 5, "ALA", "CA", 0, 0, 0},
                                        {2, 'A', 6, "ALA", "CA", 1, 0, 0},
                                        {3, 'A', 7, "ALA", "CA", 2, 0, 0}};
  const std::vector<Atom> before_one = {{0, 'A', 5, "ALA", "CA", 0, 0, 0},
                                        {1, 'A', 6, "ALA", "CA", 1, 0, 0},
                                        {2, 'A', 7, "ALA", "CA", 2, 0, 0}};
  const std::vector<Atom> comes_back = {{1, 'A', 1, "ALA", "CA", 0, 0, 0},
                                        {2, 'A', 2, "ALA", "CA", 1, 0, 0},
                                        {1, 'A', 3, "ALA", "CA", 2, 0, 0}};
  const OrderCase cases[] = {
      {"PDB, MODEL 2 before MODEL 1", pdb_of(kTwoThenOne), {{2, {1, 2, 3}}, {1, {1, 2, 4}}}},
      {"mmCIF, model 2 before model 1", cif_of(kTwoThenOne), {{2, {1, 2, 3}}, {1, {1, 2, 4}}}},
      {"mmCIF, the cell and entities after the table", cif_of(kTwoThenOne, false),
       {{2, {1, 2, 3}}, {1, {1, 2, 4}}}},
      // Atoms before the first MODEL record are model 1: a model of their
      // own first, or the start of MODEL 1 when it follows them.
      {"PDB, atoms before MODEL 2", pdb_of(before_two), {{1, {5}}, {2, {6}}, {3, {7}}}},
      {"PDB, atoms before MODEL 1", pdb_of(before_one), {{1, {5, 6}}, {2, {7}}}},
      // A number that comes back after another is another model.
      {"PDB, MODEL 1 again", pdb_of(comes_back), {{1, {1}}, {2, {2}}, {1, {3}}}},
      {"mmCIF, model 1 again", cif_of(comes_back), {{1, {1}}, {2, {2}}, {1, {3}}}},
      {"mmCIF, model 1 again, held to the end", cif_of(comes_back, false),
       {{1, {1}}, {2, {2}}, {1, {3}}}},
      {"PDB, no MODEL records", pdb_of({{0, 'A', 8, "ALA", "CA", 0, 0, 0}}), {{1, {8}}}},
      {"PDB, an empty model between two", "MODEL 1\n" + pdb_atom(1, kTwoThenOne[0]) +
       "ENDMDL\nMODEL 2\nENDMDL\nMODEL 3\n" + pdb_atom(2, kTwoThenOne[1]) + "ENDMDL\n",
       {{1, {1}}, {2, {}}, {3, {2}}}},
      {"mmCIF, no model column",
       "data_x\nloop_\n_atom_site.group_PDB\n_atom_site.label_atom_id\n_atom_site.auth_seq_id\n"
       "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\nATOM CA 4 0 0 0\n"
       "ATOM CA 9 1 0 0\n",
       {{1, {4, 9}}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    vontral::Outcome outcome;
    EXPECT_EQ(streamed(c.text, {}, &outcome), c.want);
    EXPECT_TRUE(outcome) << int(outcome.kind);
    // All at once: the same models, each told the numbers of them all.
    const vontral::Models all = vontral::read_models(std::span<const char>(c.text));
    ASSERT_EQ(all.models.size(), c.want.size());
    std::vector<int32_t> numbers;
    for (const auto& [number, residues] : c.want)
      numbers.push_back(number);
    for (size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(all.models[k].number, c.want[k].first);
      EXPECT_EQ(all.models[k].residues.residue_numbers, c.want[k].second);
      EXPECT_EQ(all.models[k].residues.model_numbers, numbers);
    }
  }
  // The mmCIF reader lists a file's model numbers in file order too.
  EXPECT_EQ(vontral::read_structure(std::span<const char>(cif_of(kTwoThenOne))).structure.model_numbers,
            (std::vector<int32_t>{2, 1}));
}

// Each model is what read_residues gives for its number, whatever the
// options choose, from a path, a stream or bytes.
TEST(Models, EachIsTheReadOfItsNumber) {
  const std::vector<vontral::ReadOptions> choices = {
      {},
      {.by_chain = true, .atoms = vontral::Atoms::ca},
      {.by_chain = true, .altloc = vontral::Altloc::first, .hetatm = vontral::Hetatm::polymer},
      {.details = false, .chains = {"A"}},
  };
  for (const char* file : {"/tests/data/1adz_models_1_2.pdb", "/tests/data/1adz_models_1_2.cif",
                           "/tests/data/1hpv.cif", "/examples/1ubi.pdb"}) {
    SCOPED_TRACE(file);
    const std::string path = kSource + file;
    for (const vontral::ReadOptions& options : choices) {
      std::vector<int> numbers;
      auto check = [&](int number, const vontral::Structure& res) {
        numbers.push_back(number);
        vontral::ReadOptions one = options;
        one.model = number;
        const vontral::ReadResult want = vontral::read_residues(path.c_str(), one);
        EXPECT_EQ(res.residue_starts, want.structure.residue_starts);
        EXPECT_EQ(res.residue_numbers, want.structure.residue_numbers);
        EXPECT_EQ(res.chain_ids, want.structure.chain_ids);
        EXPECT_EQ(res.x, want.structure.x);
        EXPECT_EQ(res.serials, want.structure.serials);
        EXPECT_EQ(res.cell.a, want.structure.cell.a);
        return true;
      };
      EXPECT_TRUE(vontral::read_models(path.c_str(), options, check));
      const std::vector<int> file_numbers = numbers;
      EXPECT_EQ(std::vector<int32_t>(file_numbers.begin(), file_numbers.end()),
                vontral::read_structure(path.c_str()).structure.model_numbers);
      numbers.clear();
      FILE* in = std::fopen(path.c_str(), "r");
      ASSERT_TRUE(in);
      EXPECT_TRUE(vontral::read_models(in, options, check));
      std::fclose(in);
      EXPECT_EQ(numbers, file_numbers);
    }
  }
}

// What the read says: its failure, a model asked for and not there, no
// residues in any model; a callback that says false stops it.
TEST(Models, OutcomesAndStopping) {
  const std::string text = pdb_of(kTwoThenOne);
  vontral::Outcome o;
  EXPECT_EQ(streamed(text, {.model = 1}, &o), (Seen{{1, {1, 2, 4}}}));
  EXPECT_TRUE(o);
  EXPECT_EQ(streamed(text, {.model = 7}, &o), Seen{});
  EXPECT_EQ(o.kind, vontral::Outcome::no_model);
  EXPECT_EQ(o.model, 7);
  EXPECT_EQ(streamed(text, {.chains = {"Z"}}, &o), (Seen{{2, {}}, {1, {}}}));
  EXPECT_EQ(o.kind, vontral::Outcome::no_residues);
  streamed("data_x\nloop_\n_atom_site.id\n1\n", {}, &o);
  EXPECT_EQ(o.kind, vontral::Outcome::bad_mmcif);
  o = vontral::read_models("/nonexistent/models.pdb", {},
                           [](int, const vontral::Structure&) { return true; });
  EXPECT_EQ(o.kind, vontral::Outcome::cannot_open);
  int calls = 0;
  o = vontral::read_models(std::span<const char>(text), {}, [&](int, const vontral::Structure&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(o);
}

// The tally fed one model at a time is the frequencies over them all; an
// empty model counts toward the fraction.
TEST(Models, FrequenciesCountModelByModel) {
  const std::string path = kSource + "/tests/data/1adz_models_1_2.pdb";
  vontral::ReportOptions report;
  report.cutoff = 5;
  report.by_chain = true;
  std::vector<vontral::Structure> models;
  vontral::ContactFrequencies tally(report);
  ASSERT_TRUE(vontral::read_models(path.c_str(), {.by_chain = true},
                                   [&](int, const vontral::Structure& res) {
                                     models.push_back(res);
                                     tally.add(res);
                                     return true;
                                   }));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(tally.models(), 2u);
  auto printed = [](auto print) {
    FILE* f = std::tmpfile();
    print(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
      text += char(c);
    std::fclose(f);
    return text;
  };
  const std::string whole = printed([&](FILE* f) { vontral::print_contact_frequencies(models, f, report); });
  EXPECT_FALSE(whole.empty());
  EXPECT_EQ(printed([&](FILE* f) { tally.print(f); }), whole);
  // A third, empty model halves nothing but the fractions: 1 of 2 is 1 of 3.
  tally.add(vontral::Structure{});
  const std::string thirds = printed([&](FILE* f) { tally.print(f); });
  EXPECT_NE(thirds.find(" 2 0.666667 "), std::string::npos) << thirds;
}

// The program reads what the module reads: atoms before the first MODEL
// record are model 1, models in file order; a pipe is read as the file.
TEST(Models, ProgramReportsEveryModelInFileOrder) {
  const std::vector<Atom> atoms = {{0, 'A', 5, "ALA", "CA", 0, 0, 0},
                                   {0, 'A', 6, "ALA", "CA", 1, 0, 0},
                                   {3, 'A', 5, "ALA", "CA", 0, 2, 0},
                                   {3, 'A', 6, "ALA", "CA", 1, 3, 0},
                                   {2, 'A', 5, "ALA", "CA", 0, 0, 4},
                                   {2, 'A', 6, "ALA", "CA", 5, 0, 0}};
  const std::string path = write_file("before.pdb", pdb_of(atoms));
  Result r = run(kBin, {"--each-model", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 5 6 1.000000\n3 5 6 1.414214\n2 5 6 6.403124\n");
  // Through a pipe, which cannot be read twice.
  auto piped = [&](const std::string& options) {
    return run("/bin/sh", {"-c", "cat '" + path + "' | '" + kBin + "' " + options + " /dev/stdin"});
  };
  EXPECT_EQ(piped("--each-model").out, r.out);
  Result f = run(kBin, {"--frequencies", "-c", "2", path});
  EXPECT_EQ(f.out, "5 6 2 0.666667 1.000000\n");
  EXPECT_EQ(piped("--frequencies -c 2").out, f.out);
  std::remove(path.c_str());
}

// A box refused in a later model is refused before any model is printed.
TEST(Models, BoxRefusedBeforeAnyOutput) {
  const std::string text = "CRYST1   30.000   30.000   30.000  90.00  90.00  90.00 P 1\n"
                           "MODEL 1\n" + pdb_atom(1, kTwoThenOne[0]) + pdb_atom(2, kTwoThenOne[1]) +
                           "ENDMDL\nMODEL 2\n"
                           "CRYST1    6.000    6.000    6.000  90.00  90.00  90.00 P 1\n" +
                           pdb_atom(3, kTwoThenOne[0]) + pdb_atom(4, kTwoThenOne[1]) + "ENDMDL\n";
  const std::string path = write_file("boxes.pdb", text);
  for (const char* mode : {"--each-model", "--frequencies"}) {
    Result r = run(kBin, {"--periodic", mode, "-c", "4", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: cutoff 4 is more than half the box's shortest height (6) in model 2: "
                     "a pair could be that close through two images\n");
  }
  std::remove(path.c_str());
}

// Memory follows one model: 3,000 models of ten one-atom residues (each
// copy of the whole file per model took gigabytes) stay within a bound a
// hundred times what one model needs.
TEST(Models, MemoryFollowsOneModel) {
  std::string text;
  for (int m = 1; m <= 3000; ++m) {
    text += "MODEL     " + std::to_string(m) + "\n";
    for (int r = 1; r <= 10; ++r)
      text += pdb_atom(r, {m, 'A', r, "ALA", "CA", 3.0f * float(r) + 0.01f * float(m % 7), 0, 0});
    text += "ENDMDL\n";
  }
  const std::string path = write_file("many_models.pdb", text);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--each-model", path}, {"--frequencies", "-c", "4", path}}) {
    Result r = run(kBin, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.maxrss_kb, 64 * 1024) << args[0];
  }
  std::remove(path.c_str());
}

}  // namespace
