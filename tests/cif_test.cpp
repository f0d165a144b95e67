// The mmCIF reader against gemmi's CIF parser (tests/gemmi_reference.cpp):
// every shipped mmCIF file, generated files written every way CIF allows,
// and random mutations of them give the same outcome and the same
// structure, read from memory and from a stream in chunks of every size.
// Then what the reader alone promises: its error messages, bounded memory
// on a long file, and a first block read without parsing the many after it.
//
// Where the two differ by design (the reader follows CIF 1.1, or reads the
// first data block only), the inputs here avoid it and the case says so:
//   - a quote followed by '#' closes a quoted value for gemmi, not in CIF
//     1.1 (white space or the end must follow);
//   - gemmi parses every block and refuses a syntax error, a repeated tag or
//     a repeated block name anywhere; the reader stops at the second heading;
//   - a loop's last tag right at the end of the content (no white space
//     after it, no values) is an empty loop here, an error for gemmi;
//   - a repeated tag is noticed among the first 100,000 tags of the block
//     (and always among the columns read), not past them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "build.hpp"
#include "cif.hpp"
#include "cli_support.hpp"
#include "gemmi_reference.hpp"
#include "input.hpp"
#include "test_support.hpp"
#include "vontral/vontral.hpp"

namespace {

using vontral::Outcome;
using vontral::ReadResult;
using vontral::Structure;
using vontral::detail::KeepOnly;

// ---- reading both ways

ReadResult reference(const std::string& text, const KeepOnly* only) {
  ReadResult r;
  gemmi_reference::read_mmcif(text, r, only);
  return r;
}

// The reader on a stream whose buffer holds `capacity` bytes (it grows for
// a value longer than that): every token boundary falls at a chunk's end
// for some capacity.
ReadResult streamed(const std::string& text, const KeepOnly* only, size_t capacity) {
  ReadResult r;
  r.outcome.format = vontral::Format::mmcif;
  vontral::detail::ByteSource source{std::span<const char>(text)};
  auto buf = std::make_unique<char[]>(capacity);
  size_t head = 0;
  while (head < capacity) {  // as the format sniffer leaves it: a full first buffer
    size_t got = source.read(buf.get() + head, capacity - head);
    if (got == 0)
      break;
    head += got;
  }
  vontral::detail::read_mmcif(source, std::move(buf), head, capacity, r, only);
  return r;
}

ReadResult in_memory(const std::string& text, const KeepOnly* only) {
  ReadResult r;
  r.outcome.format = vontral::Format::mmcif;
  vontral::detail::read_mmcif(std::span<const char>(text), r, only);
  return r;
}

using test_support::difference;
using test_support::Fields;

// A refusal at a line and column: a syntax error, or a kept value longer
// than the reader keeps (which the reference has no bound for: on the
// files compared it only meets one inside content that gemmi refuses too).
bool syntax_error(const Outcome& o) {
  return o.kind == Outcome::bad_mmcif && (o.detail.rfind("is not valid CIF", 0) == 0 ||
                                          o.detail.rfind("is not valid mmCIF", 0) == 0);
}

// The same outcome (and, but for syntax errors, whose words differ, the
// same detail) and the same structure.
testing::AssertionResult agree(const ReadResult& got, const ReadResult& want) {
  if (got.outcome.kind != want.outcome.kind || syntax_error(got.outcome) != syntax_error(want.outcome))
    return testing::AssertionFailure() << "outcome " << int(got.outcome.kind) << " \"" << got.outcome.detail
                                       << "\", reference " << int(want.outcome.kind) << " \""
                                       << want.outcome.detail << "\"";
  if (!syntax_error(want.outcome) && got.outcome.detail != want.outcome.detail)
    return testing::AssertionFailure() << "detail \"" << got.outcome.detail << "\", reference \""
                                       << want.outcome.detail << "\"";
  std::string d = difference(got.structure, want.structure, Fields::reference);
  if (!d.empty())
    return testing::AssertionFailure() << "structures differ in " << d;
  return testing::AssertionSuccess();
}

// The reader with the atom table's rows read in blocks of `block` bytes on
// `threads` threads, from memory or (file) from a regular file.
ReadResult in_blocks(const std::string& text, const KeepOnly* only, size_t block, unsigned threads,
                     bool file = false) {
  ReadResult r;
  r.outcome.format = vontral::Format::mmcif;
  if (!file) {
    vontral::detail::read_mmcif_blocks(std::span<const char>(text), block, threads, r, only);
    return r;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::tmpfile(), &std::fclose);
  if (!f || std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0) {
    r.outcome.kind = Outcome::cannot_open;
    return r;
  }
  std::rewind(f.get());
  vontral::detail::read_mmcif_blocks(f.get(), text.size(), block, threads, r, only);
  return r;
}

// The same outcome, the same words (a syntax error at the same line and
// column) and the same structure as the reader on one thread.
testing::AssertionResult identical(const ReadResult& got, const ReadResult& want) {
  if (got.outcome.kind != want.outcome.kind || got.outcome.detail != want.outcome.detail)
    return testing::AssertionFailure() << "outcome " << int(got.outcome.kind) << " \"" << got.outcome.detail
                                       << "\", one thread " << int(want.outcome.kind) << " \""
                                       << want.outcome.detail << "\"";
  std::string d = difference(got.structure, want.structure);
  if (!d.empty())
    return testing::AssertionFailure() << "structures differ in " << d;
  return testing::AssertionSuccess();
}

// Blocks of every size down to a byte, so that blocks start and end at
// every line of the table, on several threads; `all` also from a file.
void expect_blocks_identical(const std::string& text, const KeepOnly* only, const ReadResult& want,
                             bool all) {
  const std::vector<size_t> sizes = all ? std::vector<size_t>{1, 2, 5, 37, 300, 1 << 20}
                                        : std::vector<size_t>{3, 64};
  for (size_t block : sizes)
    for (unsigned threads : {1u, 2u, 4u})
      ASSERT_TRUE(identical(in_blocks(text, only, block, threads), want))
          << "in blocks of " << block << " on " << threads << " threads";
  if (!all)
    return;
  for (size_t block : {size_t(1), size_t(29), size_t(1) << 20})
    ASSERT_TRUE(identical(in_blocks(text, only, block, 3, true), want))
        << "from a file in blocks of " << block;
}

// What read_residues may leave out at once, as it asks for it.
const KeepOnly kOnlies[] = {
    {.model = 0, .details = true, .hetatm = false, .hydrogens = false},
    {.model = 1, .details = false, .hetatm = true, .hydrogens = true},
    {.model = 2, .details = true, .hetatm = true, .hydrogens = false},
};

// Every way of reading `text` against the reference, under each choice of
// what is kept.
void expect_agreement(const std::string& text, bool chunks = true) {
  for (int k = -1; k < int(std::size(kOnlies)); ++k) {
    const KeepOnly* only = k < 0 ? nullptr : &kOnlies[k];
    SCOPED_TRACE(k < 0 ? std::string("everything") : "keep-only set " + std::to_string(k));
    const ReadResult want = reference(text, only);
    const ReadResult one = in_memory(text, only);
    ASSERT_TRUE(agree(one, want)) << "in memory";
    expect_blocks_identical(text, only, one, chunks);
    if (testing::Test::HasFatalFailure())
      return;
    if (!chunks)
      continue;
    for (size_t capacity : {size_t(7), size_t(61), size_t(4096)}) {
      ASSERT_TRUE(agree(streamed(text, only, capacity), want)) << "in chunks of " << capacity;
    }
  }
}

std::string inflate(const std::string& gz) {
  std::string out;
  vontral::detail::ByteSource source{std::span<const char>(gz)};
  char buf[65536];
  for (size_t got; (got = source.read(buf, sizeof buf)) != 0;)
    out.append(buf, got);
  return out;
}

TEST(Cif, ShippedFilesReadAsTheReferenceReadsThem) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files = {fs::path(cli::kSource) / "examples/1ubi.cif"};
  for (const char* dir : {"tests/data", "tests/fuzz/corpus"})
    for (const auto& entry : fs::directory_iterator(fs::path(cli::kSource) / dir))
      if (entry.path().string().find(".cif") != std::string::npos)
        files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::string text = cli::slurp(file.string());
    if (file.extension() == ".gz")
      text = inflate(text);
    ASSERT_EQ(vontral::detail::sniff_format(text, true), vontral::detail::Sniffed::mmcif);
    const ReadResult want = reference(text, nullptr);
    EXPECT_EQ(want.outcome.kind, Outcome::ok);
    EXPECT_GT(want.structure.atoms(), 0u);
    expect_agreement(text);
  }
}

// ---- generated files

struct Atom {
  std::string group, id, element, label_atom, auth_atom, alt, comp, label_asym, entity, label_seq,
      ins, x, y, z, occupancy, auth_seq, auth_asym, model;
};

// A small structure: models of a polymer chain or two (amino acids, a
// modified residue, hydrogens, alternate locations, insertion codes), a
// ligand, a sugar and waters.
std::vector<Atom> random_atoms(std::mt19937& rng, int decimals) {
  auto pick = [&](std::initializer_list<const char*> from) {
    return std::string(from.begin()[rng() % from.size()]);
  };
  auto coordinate = [&] {
    std::uniform_real_distribution<double> u(-99, 99);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, u(rng));
    return std::string(buf);
  };
  std::vector<Atom> atoms;
  const int models = 1 + int(rng() % 2);
  int serial = 0;
  for (int model = 1; model <= models; ++model) {
    std::mt19937 walk(rng());
    for (int chain = 0; chain < 1 + int(walk() % 2); ++chain) {
      const std::string asym(1, char('A' + chain));
      int seq = int(walk() % 5);
      for (int r = 0, n = 1 + int(walk() % 5); r < n; ++r) {
        ++seq;
        std::string comp = pick({"ALA", "GLY", "MSE", "SER", "DA", "UNK", "LYS"});
        const bool modified = comp == "MSE";
        std::string ins = walk() % 6 == 0 ? "B" : "?";
        for (int a = 0, count = 1 + int(walk() % 4); a < count; ++a) {
          std::string name = pick({"N", "CA", "C", "O", "CB", "H", "HA", "C'", "O5'"});
          atoms.push_back({modified ? "HETATM" : "ATOM", std::to_string(++serial), name.substr(0, 1), name,
                           name, walk() % 7 == 0 ? pick({"A", "B"}) : ".", comp, asym, "1",
                           std::to_string(seq), ins, coordinate(), coordinate(), coordinate(),
                           walk() % 5 == 0 ? "0.5" : "1", std::to_string(seq + 10), asym,
                           std::to_string(model)});
        }
      }
    }
    const std::string asym_ligand = "C", asym_water = "D";
    for (int a = 0; a < 1 + int(walk() % 3); ++a)
      atoms.push_back({"HETATM", std::to_string(++serial), "C", "C" + std::to_string(a + 1), "C" + std::to_string(a + 1), ".",
                       "LIG", asym_ligand, "2", ".", "?", coordinate(), coordinate(), coordinate(), "1", "201", "A",
                       std::to_string(model)});
    if (walk() % 2)
      atoms.push_back({"HETATM", std::to_string(++serial), "C", "C1", "C1", ".", "NAG", "E", "4", ".", "?",
                       coordinate(), coordinate(), coordinate(), "1", "301", "A", std::to_string(model)});
    for (int w = 0; w < int(walk() % 3); ++w)
      atoms.push_back({"HETATM", std::to_string(++serial), "O", "O", "O", ".", "HOH", asym_water, "3", ".", "?",
                       coordinate(), coordinate(), coordinate(), "1", std::to_string(401 + w), "A",
                       std::to_string(model)});
  }
  return atoms;
}

// How a file is written.
struct Style {
  bool group = true;            // group_PDB
  bool entity_column = true;    // label_entity_id
  int entities = 1;             // _entity and _struct_asym: 0 none, 1 before _atom_site, 2 after
  bool struct_asym = true;
  bool quotes = false;          // values quoted at random, text fields among them
  bool comments = false;
  bool crlf = false;
  bool upper = false;           // keywords and tags in capitals
  bool bom = false;
  bool second_block = false;
  bool other_loops = false;     // unrelated loops and pairs around the table
  bool as_pairs = false;        // the first atom alone, as pair items
  bool label_only = false;      // label_ columns without the auth_ ones
};

const char* const kColumnNames[] = {"group_PDB", "id", "type_symbol", "label_atom_id", "auth_atom_id",
                                    "label_alt_id", "label_comp_id", "label_asym_id", "label_entity_id",
                                    "label_seq_id", "pdbx_PDB_ins_code", "Cartn_x", "Cartn_y",
                                    "Cartn_z", "occupancy", "auth_seq_id", "auth_asym_id",
                                    "pdbx_PDB_model_num"};

std::vector<std::string> fields_of(const Atom& a) {
  return {a.group, a.id, a.element, a.label_atom, a.auth_atom, a.alt, a.comp, a.label_asym,
          a.entity, a.label_seq, a.ins, a.x, a.y, a.z, a.occupancy, a.auth_seq, a.auth_asym, a.model};
}

class Writer {
public:
  Writer(const Style& style, std::mt19937& rng) : style_(style), rng_(rng) {}

  std::string tag(const std::string& category, const std::string& name) {
    std::string t = "_" + category + "." + name;
    if (style_.upper)
      for (char& c : t)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return t;
  }
  std::string word(std::string w) {
    if (style_.upper)
      for (char& c : w)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return w;
  }

  // A value, quoted or not as the style and the text allow.
  void value(std::string& out, const std::string& v) {
    const bool plain = !v.empty() && v.find_first_of(" \t'\"#") == std::string::npos && v[0] != '_' &&
                       v[0] != '$' && v[0] != ';' && v != "?" && v != ".";
    const bool null = v == "?" || v == ".";
    int how = !style_.quotes || null ? 0 : int(rng_() % 5);
    if (!plain && how == 0 && !null)
      how = 1;
    switch (how) {
    case 0:
      out += v;
      break;
    case 1:
      if (v.find("' ") == std::string::npos && !v.empty() && v.back() != '\'') {
        out += "'" + v + "'";
        break;
      }
      [[fallthrough]];
    case 2:
      if (v.find("\" ") == std::string::npos && !v.empty() && v.back() != '"') {
        out += "\"" + v + "\"";
        break;
      }
      [[fallthrough]];
    default:
      // A text field: on lines of its own.
      if (out.empty() || out.back() != '\n')
        out += '\n';
      out += ";" + v + "\n;";
      break;
    }
    if (style_.comments && rng_() % 8 == 0)
      out += " # a remark 'with quotes\" and ; in it\n";
  }

  void comment_line(std::string& out) {
    if (style_.comments && rng_() % 3 == 0)
      out += "# a line of remarks: loop_ _atom_site.Cartn_x 'x\n#\n";
  }

  void entity_tables(std::string& out) {
    comment_line(out);
    out += word("loop_") + "\n" + tag("entity", "id") + "\n" + tag("entity", "type") + "\n";
    for (const char* row : {"1 polymer", "2 non-polymer", "3 water", "4 BRANCHED"})
      out += std::string(row) + "\n";
    if (style_.struct_asym) {
      comment_line(out);
      out += word("loop_") + "\n" + tag("struct_asym", "id") + "\n" + tag("struct_asym", "entity_id") + "\n";
      for (const char* row : {"A 1", "B 1", "C 2", "D 3", "E 4"})
        out += std::string(row) + "\n";
    }
  }

  void other_items(std::string& out, bool before) {
    if (!style_.other_loops)
      return;
    if (before) {
      out += tag("cell", "length_a") + " 50.84\n" + tag("symmetry", "space_group_name_H-M") + " 'P 21 21 21'\n";
      out += word("loop_") + "\n" + tag("audit_author", "name") + "\n" + tag("audit_author", "pdbx_ordinal") + "\n";
      out += "'O''Neil, A.' 1\n\"Sm\"ith, B.\" 2\n;Long, C.\nwith a second line\n; 3\n";
    } else {
      out += tag("atom_sites", "entry_id") + " 1ABC\n";  // a category whose name starts alike
      out += word("loop_") + "\n" + tag("atom_type", "symbol") + "\n" + "C N O\n";
    }
  }

  std::string block(const std::vector<Atom>& atoms, const std::string& name) {
    std::string out = word("data_") + name + "\n";
    comment_line(out);
    other_items(out, true);
    if (style_.entities == 1)
      entity_tables(out);
    std::vector<int> columns;
    for (int c = 0; c < int(std::size(kColumnNames)); ++c) {
      const std::string n = kColumnNames[c];
      if ((n == "group_PDB" && !style_.group) || (n == "label_entity_id" && !style_.entity_column) ||
          (style_.label_only && n.rfind("auth_", 0) == 0))
        continue;
      columns.push_back(c);
    }
    std::shuffle(columns.begin(), columns.end(), rng_);
    if (style_.as_pairs) {
      const std::vector<std::string> f = fields_of(atoms.front());
      for (int c : columns) {
        out += tag("atom_site", kColumnNames[c]) + " ";
        value(out, f[c]);
        out += "\n";
        comment_line(out);
      }
    } else {
      out += word("loop_") + "\n";
      for (int c : columns) {
        out += tag("atom_site", kColumnNames[c]) + "\n";
        comment_line(out);
      }
      for (const Atom& a : atoms) {
        const std::vector<std::string> f = fields_of(a);
        for (size_t k = 0; k < columns.size(); ++k) {
          if (k > 0)
            out += style_.quotes && rng_() % 9 == 0 ? "\t " : " ";
          value(out, f[columns[k]]);
        }
        out += "\n";
        comment_line(out);
      }
    }
    if (style_.entities == 2)
      entity_tables(out);
    other_items(out, false);
    return out;
  }

private:
  const Style& style_;
  std::mt19937& rng_;
};

std::string write_file(const std::vector<Atom>& atoms, const Style& style, std::mt19937& rng) {
  Writer w(style, rng);
  std::string text = w.block(atoms, "first");
  if (style.second_block) {
    std::vector<Atom> other = atoms;
    for (Atom& a : other)
      a.x = "1000";
    text += w.block(other, "second");
  }
  if (style.crlf) {
    std::string crlf;
    for (char c : text)
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text = crlf;
  }
  return (style.bom ? "\xEF\xBB\xBF" : "") + text;
}

std::vector<std::pair<std::string, Style>> styles() {
  std::vector<std::pair<std::string, Style>> s;
  s.push_back({"plain, as an archive writes it", {}});
  s.push_back({"quoted values and text fields", {.quotes = true}});
  s.push_back({"comments everywhere", {.comments = true}});
  s.push_back({"CRLF line ends", {.quotes = true, .comments = true, .crlf = true}});
  s.push_back({"two data blocks", {.second_block = true}});
  s.push_back({"pair items", {.quotes = true, .as_pairs = true}});
  s.push_back({"pair items, no group_PDB", {.group = false, .as_pairs = true}});
  s.push_back({"loops before and after _atom_site", {.entities = 2, .other_loops = true}});
  s.push_back({"no group_PDB, entities before", {.group = false}});
  s.push_back({"no group_PDB, entities after", {.group = false, .entities = 2}});
  s.push_back({"no group_PDB, no label_entity_id", {.group = false, .entity_column = false}});
  s.push_back({"no group_PDB, no label_entity_id, _struct_asym after",
               {.group = false, .entity_column = false, .entities = 2}});
  s.push_back({"no group_PDB, no _entity", {.group = false, .entities = 0}});
  s.push_back({"no group_PDB, no _struct_asym", {.group = false, .entity_column = false, .struct_asym = false}});
  s.push_back({"no group_PDB, label columns only", {.group = false, .label_only = true}});
  s.push_back({"upper-case keywords and tags", {.upper = true, .second_block = true}});
  s.push_back({"a byte-order mark", {.comments = true, .bom = true}});
  s.push_back({"everything at once",
               {.group = false, .entities = 2, .quotes = true, .comments = true, .crlf = true,
                .upper = true, .bom = true, .second_block = true, .other_loops = true}});
  return s;
}

TEST(Cif, GeneratedFilesReadAsTheReferenceReadsThem) {
  std::mt19937 rng(2024);
  for (const auto& [name, style] : styles()) {
    SCOPED_TRACE(name);
    for (int k = 0; k < 12; ++k) {
      SCOPED_TRACE(k);
      const std::vector<Atom> atoms = random_atoms(rng, k % 3 == 2 ? 17 + k : 3);
      const std::string text = write_file(atoms, style, rng);
      SCOPED_TRACE(text);
      const ReadResult want = reference(text, nullptr);
      ASSERT_EQ(want.outcome.kind, Outcome::ok) << want.outcome.detail;
      expect_agreement(text);
      if (HasFatalFailure())
        return;
    }
  }
}

// Mutations of generated files: bytes and lines taken out, doubled, moved,
// and the characters that matter to CIF put in.  Whatever comes of it,
// the two agree; but a file with a second data_ heading, or a quote right
// before a '#', is left out (see the top of this file).
std::string mutate(std::string text, std::mt19937& rng) {
  static const char kBytes[] = " \n\t'\"#;_.?x1-\r";
  for (int n = 1 + int(rng() % 3); n > 0 && !text.empty(); --n) {
    const size_t at = rng() % text.size();
    switch (rng() % 6) {
    case 0:
      text.erase(at, 1 + rng() % 3);
      break;
    case 1:
      text.insert(at, 1, kBytes[rng() % (sizeof kBytes - 1)]);
      break;
    case 2:
      text[at] = kBytes[rng() % (sizeof kBytes - 1)];
      break;
    default: {  // lines
      const size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      if (start == 0)
        break;  // the heading stays
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(start, end - start);
      const int op = int(rng() % 3);
      if (op == 0) {
        text.erase(start, end - start);
      } else if (op == 1) {
        text.insert(start, line);
      } else {
        text.erase(start, end - start);
        const size_t to = text.find('\n', rng() % text.size());
        text.insert(to == std::string::npos ? text.size() : to + 1, line);
      }
    }
    }
  }
  return text;
}

bool avoided(const std::string& text) {
  size_t headings = 0;
  for (size_t at = 0; at + 5 <= text.size(); ++at) {
    if ((text[at] == '\'' || text[at] == '"') && at + 1 < text.size() && text[at + 1] == '#')
      return true;
    if ((text[at] | 0x20) == 'd' && (text[at + 1] | 0x20) == 'a' && (text[at + 2] | 0x20) == 't' &&
        (text[at + 3] | 0x20) == 'a' && text[at + 4] == '_')
      ++headings;
    if ((text[at] | 0x20) == 'g' && text.compare(at, 7, "global_") == 0)
      return true;
  }
  return headings != 1 || vontral::detail::sniff_format(text, true) != vontral::detail::Sniffed::mmcif;
}

TEST(Cif, MutatedFilesReadAsTheReferenceReadsThem) {
  std::mt19937 rng(77);
  std::vector<std::pair<std::string, Style>> all = styles();
  size_t compared = 0, errors = 0;
  for (int round = 0; round < 1500; ++round) {
    Style style = all[rng() % all.size()].second;
    style.second_block = false;
    const std::vector<Atom> atoms = random_atoms(rng, 3);
    const std::string text = mutate(write_file(atoms, style, rng), rng);
    if (avoided(text))
      continue;
    SCOPED_TRACE(text);
    ++compared;
    errors += reference(text, nullptr).outcome.kind != Outcome::ok;
    expect_agreement(text, round % 4 == 0);
    if (HasFatalFailure())
      return;
  }
  // Both kinds of outcome are well represented.
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(errors, compared / 10);
  EXPECT_LT(errors, compared * 9 / 10);
}

// ---- what the reader alone promises

// Syntax errors: where (line:column) and what.
TEST(Cif, SyntaxErrorsSayWhereAndWhat) {
  const std::string atoms = "loop_\n_atom_site.id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n";
  struct Case {
    std::string text, detail;
  };
  const Case cases[] = {
      {"data_t\n_cell.a 'open\n", "2:9: a value in 'single quotes' that is not closed on its line"},
      {"data_t\n_cell.a 'it's'x\n", "2:9: a value in 'single quotes' that is not closed on its line"},
      {"data_t\n_cell.a \"open\"x\n_cell.b 1\n", "2:9: a value in \"double quotes\" that is not closed on its line"},
      {"data_t\n_cell.a\n;text\nmore\n", "3:1: a text field that no line starting with ';' closes"},
      {"data_t\n_cell.a\n;text\n;x\n", "4:2: text right after the ';' that closes a text field"},
      {"data_t\n" + atoms + "1 2 3 4\n5 6\n", "2:1: a loop of 4 tags whose 6 values do not fill its rows"},
      {"data_t\n" + atoms + "1 2 3 4\ndata_u\n", ""},
      {"data_t\n_cell.a\n_cell.b 1\n", "2:1: the tag _cell.a without a value"},
      {"data_t\n_cell.a", "2:1: the tag _cell.a without a value"},
      {"data_t\n_cell.a loop_\n", "2:1: the tag _cell.a without a value"},
      {"data_t\nvalue\n", "2:1: a value without a tag"},
      {"data_t\nloop_ 1 2\n", "2:1: loop_ without tags"},
      {"data_t\nloop_x _a.b 1\n", "2:1: 'loop_x': the reserved word loop_ with more after it"},
      {"data_t\n_cell.a 1 stop_\n", "2:11: stop_ after no loop"},
      {"data_t\n_cell.a $frame\n", "2:9: a value that starts with '$' (a save frame reference)"},
      {"data_t\n_cell.a 1\v\n", "2:10: byte 0x0B where only printable ASCII may stand"},
      {"data_t\n_cell.a caf\xC3\xA9\n", "2:12: byte 0xC3 where only printable ASCII may stand"},
      {"data_t\n_ 1\n", "2:1: a tag without a name after '_'"},
      {"data_t\nsave_f\n_a.b 1\n", "2:1: a save frame that save_ does not close"},
      {"data_t\nsave_f\nsave_g\n", "3:1: a save frame inside a save frame"},
      {"data_t\nsave_\n", "2:1: save_ outside a save frame"},
      {"data_t\nsave_f\n_a.b 1\ndata_u\n", "2:1: a save frame that save_ does not close"},
      {"data_t\n_cell.a 1\n_CELL.A 2\n", "3:1: the tag _CELL.A again"},
      {"data_t\n" + atoms + "1 2 3 4\n_atom_site.ID 5\n", "8:1: the tag _atom_site.ID again"},
      {"\xEF\xBB\xBF" "data_t\n_cell.a 'x\n", "2:9: a value in 'single quotes' that is not closed on its line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReadResult got = in_memory(c.text, nullptr);
    if (c.detail.empty()) {
      EXPECT_EQ(got.outcome.kind, Outcome::ok);
      EXPECT_EQ(got.structure.atoms(), 1u);
      continue;
    }
    EXPECT_EQ(got.outcome.kind, Outcome::bad_mmcif);
    EXPECT_EQ(got.outcome.detail, "is not valid CIF: " + c.detail);
    EXPECT_EQ(got.structure.atoms(), 0u);
    for (size_t capacity : {size_t(5), size_t(64)}) {
      ReadResult chunked = streamed(c.text, nullptr, capacity);
      EXPECT_EQ(chunked.outcome.detail, got.outcome.detail) << "in chunks of " << capacity;
    }
    expect_blocks_identical(c.text, nullptr, got, true);
    // gemmi refuses each of them too.
    EXPECT_TRUE(syntax_error(reference(c.text, nullptr).outcome)) << reference(c.text, nullptr).outcome.detail;
  }
}

// Tables that are not there, or not whole: the same words as the reference.
TEST(Cif, MissingTablesAndColumnsAsTheReferenceSaysThem) {
  const std::string texts[] = {
      "data_t\n",
      "data_t\n_cell.a 1\n",
      "data_t\nloop_\n_atom_site.id\n_atom_site.Cartn_x\n_atom_site.Cartn_z\n1 2 3\n",
      "data_t\nloop_\n_atom_site.id\n_atom_site.Cartn_y\n1 2\n",
      "data_t\n_atom_site.Cartn_x 1\n_atom_site.Cartn_y 2\n",
      "data_t\n_atom_sites.Cartn_x 1\n",
      "data_t\nloop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n1 2\n_atom_site.Cartn_z 3\n",
      "data_t\nloop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n",
      "data_t\nsave_f\n_atom_site.Cartn_x 1\n_atom_site.Cartn_y 1\n_atom_site.Cartn_z 1\nsave_\n",
      "data_t\n_atom_site.Cartn_x 1\n_atom_site.Cartn_y 1\n_atom_site.Cartn_z 1\n_atom_site.group_PDB ATOM\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    expect_agreement(text);
  }
}

std::string gzip_of_spaces(size_t spaces, const std::string& before, const std::string& after,
                           char fill = ' ') {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::string chunk(1 << 20, fill);
  char buf[1 << 16];
  auto feed = [&](const std::string& data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(before, Z_NO_FLUSH);
  for (size_t left = spaces; left > 0; left -= std::min(left, chunk.size()))
    feed(chunk.substr(0, std::min(left, chunk.size())), Z_NO_FLUSH);
  feed(after, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A data block of 200 MB of spaces (and one of a text field as long) reads
// in the memory of a small file, to its one message.
TEST(Cif, LongFilesReadInBoundedMemory) {
  struct Case {
    const char *name, *before, *after, *err;
  };
  const Case cases[] = {
      {"spaces", "data_x\n", "\n", "has no _atom_site table"},
      {"a text field", "data_x\n_note.text\n;", "\n;\n", "has no _atom_site table"},
      {"a comment", "data_x\n#", "\n_atom_site.Cartn_x 1\n", "has no _atom_site.Cartn_y column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = cli::write_file("long.cif.gz", gzip_of_spaces(size_t(200) << 20, c.before, c.after));
    cli::Result r = cli::run(cli::kBin, {path});
    std::remove(path.c_str());
    EXPECT_EQ(r.err, "ERROR: mmCIF file " + path + " " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
#if !defined(VONTRAL_SANITIZED)
    EXPECT_LT(r.maxrss_kb, 32 * 1024);
#endif
  }
}

// The values that the reader keeps (names, identifiers, numbers) are
// bounded: a longer one is refused where it starts, never held whole.
TEST(Cif, KeptValuesHaveABound) {
  const std::string head = "data_x\nloop_\n_atom_site.id\n_atom_site.auth_atom_id\n"
                           "_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
                           "1 N 0 0 0\n";
  const size_t most = vontral::detail::CifTokenizer::kKeptMax;
  const std::string refusal = "is not valid mmCIF: 9:3: a value of more than " + std::to_string(most) +
                              " bytes where a name, an identifier or a number is read";
  struct Case {
    const char* form;
    std::string before, after;
  } forms[] = {{"bare", "2 ", " 1 2 3\n"},
               {"quoted", "2 '", "' 1 2 3\n"},
               {"text field", "2 \n;", "\n; 1 2 3\n"}};
  for (const Case& c : forms) {
    for (size_t length : {most, most + 1, size_t(100000), size_t(3) << 20}) {
      SCOPED_TRACE(std::string(c.form) + " of " + std::to_string(length));
      const std::string text = head + c.before + std::string(length, 'N') + c.after;
      std::vector<ReadResult> got;
      got.push_back(in_memory(text, nullptr));
      for (size_t capacity : {size_t(61), size_t(4096)})
        got.push_back(streamed(text, nullptr, capacity));
      for (const ReadResult& r : got) {
        if (length <= most) {
          EXPECT_EQ(r.outcome.kind, Outcome::ok) << r.outcome.detail;
          EXPECT_EQ(r.structure.atoms(), 2u);
        } else {
          EXPECT_EQ(r.outcome.kind, Outcome::bad_mmcif);
          std::string want = refusal;
          if (c.form == std::string("text field"))
            want.replace(want.find("9:3"), 3, "10:1");
          EXPECT_EQ(r.outcome.detail, want);
          EXPECT_EQ(r.structure.atoms(), 0u);
        }
      }
    }
  }
  // Values that are not kept may be of any length.
  const std::string skipped = "data_x\nloop_\n_atom_site.id\n_atom_site.details\n_atom_site.Cartn_x\n"
                              "_atom_site.Cartn_y\n_atom_site.Cartn_z\n1 " + std::string(100000, 'x') +
                              " 0 0 0\n";
  for (const ReadResult& r : {in_memory(skipped, nullptr), streamed(skipped, nullptr, 61)})
    EXPECT_EQ(r.outcome.kind, Outcome::ok) << r.outcome.detail;
  // A name of 100 MB in a small gzip file: refused in the memory of a small file.
  const std::string path = cli::write_file(
      "long_name.cif.gz", gzip_of_spaces(size_t(100) << 20, head + "2 ", " 1 2 3\n", 'N'));
  cli::Result r = cli::run(cli::kBin, {path});
  std::remove(path.c_str());
  EXPECT_EQ(r.err, "ERROR: mmCIF file " + path + " " + refusal + "\n");
  EXPECT_EQ(r.status, 1);
#if !defined(VONTRAL_SANITIZED)
  EXPECT_LT(r.maxrss_kb, 32 * 1024);
#endif
}

// The first block of a file of 100,000 is read, and the others are not
// parsed (a parser that went through them all once took minutes on such a
// file; the benchmark measures the reading itself).
TEST(Cif, ManyDataBlocksReadFast) {
  std::string text =
      "data_first\nloop_\n_atom_site.group_PDB\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
      "_atom_site.auth_seq_id\nATOM 0 0 0 1\nATOM 3 4 0 2\n";
  for (int k = 0; k < 100000; ++k)
    text += "data_b" + std::to_string(k) + "\n_atom_site.Cartn_x 1\n";
  const std::string path = cli::write_file("blocks.cif", text);
  cli::Result r = cli::run(cli::kBin, {path});
  std::remove(path.c_str());
  EXPECT_EQ(r.out, "1 2 5.000000\n");
  EXPECT_EQ(r.status, 0);
}

// ---- large files on several threads

// A table of `rows` plain rows, as archives write it, with `middle` put
// in place of the row 3/4 of the way through, and `after` after it.
std::string large_table(size_t rows, const std::string& middle, const std::string& after) {
  std::string text = "data_big\n_entry.id big\n#\nloop_\n_atom_site.group_PDB\n_atom_site.id\n"
                     "_atom_site.type_symbol\n_atom_site.label_atom_id\n_atom_site.label_comp_id\n"
                     "_atom_site.label_asym_id\n_atom_site.auth_seq_id\n_atom_site.Cartn_x\n"
                     "_atom_site.Cartn_y\n_atom_site.Cartn_z\n_atom_site.pdbx_PDB_model_num\n";
  static const char* const kNames[] = {"N", "CA", "C", "O", "CB", "SD", "\"O5'\""};
  char line[160];
  for (size_t r = 0; r < rows; ++r) {
    if (r == rows * 3 / 4 && !middle.empty()) {
      text += middle;
      continue;
    }
    const char* name = kNames[r % 7];
    std::snprintf(line, sizeof line, "%s %zu %c %s %s %s %zu %.3f %.3f %.3f %zu\n",
                  r % 11 == 0 ? "HETATM" : "ATOM", r + 1, name[0] == '"' ? 'O' : name[0], name,
                  r % 11 == 0 ? "MSE" : "GLY", r % 13 < 6 ? "A" : "D", r / 5 + 1, double(r % 97) * 1.5,
                  double(r % 89) * -0.75, double(r / 700) * 2.25, 1 + r / (rows / 2));
    text += line;
  }
  return text + after;
}

// read_residues on a large file read on several threads, from a path and
// from memory: the same outcome, in the same words, and the same residues
// as on one, whatever stands in the table or after it.
TEST(CifBlocks, ReadResiduesOnThreads) {
  struct Case {
    const char* name;
    std::string middle, after;
  };
  const Case cases[] = {
      {"plain rows", "", "#\n"},
      {"a text field in a row", "ATOM 1 C\n;C\n;\nGLY A 9 1.0 2.0 3.0 1\n", "#\n"},
      {"a quoted value with spaces", "ATOM 2 C 'C A' GLY A 9 1.0 2.0 3.0 1\n", ""},
      {"a comment and a row over two lines", "# note\nATOM 3 C CA GLY\nA 9 1.0 2.0 3.0 1\n", ""},
      {"more tables and blocks after it", "", "#\nloop_\n_other.a\n_other.b\n1 2\n3 4\ndata_second\n_x.y 1\n"},
      {"a syntax error late in the table", "ATOM 4 C CA GLY A 9 1.0 2.0 'open 1\n", ""},
      {"a row short of values", "ATOM 5 C CA\n", ""},
      {"a tag again after the table", "", "_atom_site.id 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = large_table(40000, c.middle, c.after);
    const std::string path = cli::write_file("large.cif", text);
    for (vontral::ReadOptions options :
         {vontral::ReadOptions{.details = false}, vontral::ReadOptions{.model = 2},
          vontral::ReadOptions{.hetatm = vontral::Hetatm::all}}) {
      vontral::ReadOptions one = options;
      one.threads = 1;
      const ReadResult seq = vontral::read_residues(std::span<const char>(text), one);
      for (unsigned threads : {3u, 0u}) {
        options.threads = threads;
        EXPECT_TRUE(identical(vontral::read_residues(path.c_str(), options), seq)) << threads;
        EXPECT_TRUE(identical(vontral::read_residues(std::span<const char>(text), options), seq)) << threads;
      }
    }
    std::remove(path.c_str());
  }
}

}  // namespace
