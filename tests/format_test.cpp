// The labelled tables (--format tsv|csv|json|jsonl): each format's fields,
// rows that are the report's lines with their columns named, the same
// bytes on any number of threads, one JSON document over several models,
// failed writes, and the program's option.

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "report.hpp"
#include "table.hpp"
#include "test_support.hpp"

namespace {

using vontral::ReportOptions;
using vontral::Structure;
using vontral::TableFormat;
using test_support::captured;

// Loops over this array give each table format the same checks; a new format needs an entry here
// to be covered by them.
constexpr TableFormat kFormats[] = {TableFormat::tsv, TableFormat::csv, TableFormat::json,
                                    TableFormat::jsonl};

// put_text writes into a buffer that must already be large enough and returns the end of what it
// wrote. The buffer is therefore made text_max long first and cut to the written length after.
std::string field(TableFormat format, std::string_view text) {
  std::string out(vontral::detail::text_max(text.size()), '\0');
  out.resize(size_t(vontral::detail::put_text(out.data(), format, text) - out.data()));
  return out;
}

TEST(TableFields, EachFormatQuotesOrEscapesWhatItMust) {
  // Strings rather than char pointers, because one row holds a zero byte in the middle, which a
  // pointer's length would stop at.
  struct Case {
    std::string text, tsv, csv, json;
  };
  const Case cases[] = {
      {"A", "A", "A", "\"A\""},
      {"", "", "", "\"\""},
      {"x,y", "x,y", "\"x,y\"", "\"x,y\""},
      {"a\"b", "\"a\"\"b\"", "\"a\"\"b\"", "\"a\\\"b\""},
      {"\"", "\"\"\"\"", "\"\"\"\"", "\"\\\"\""},
      {"t\tb", "\"t\tb\"", "t\tb", "\"t\\tb\""},
      {"l\nf", "\"l\nf\"", "\"l\nf\"", "\"l\\nf\""},
      {"c\rr", "\"c\rr\"", "\"c\rr\"", "\"c\\rr\""},
      {"b\\s", "b\\s", "b\\s", "\"b\\\\s\""},
      {"<t>", "<t>", "<t>", "\"<t>\""},
      {"O5'", "O5'", "O5'", "\"O5'\""},
      {std::string("\x01\x1f\x7f", 3), std::string("\x01\x1f\x7f", 3),
       std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"\xe9\xff", "\xe9\xff", "\xe9\xff", "\"\\u00e9\\u00ff\""},
      {std::string("n\0l", 3), std::string("n\0l", 3), std::string("n\0l", 3), "\"n\\u0000l\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(TableFormat::tsv, c.text), c.tsv) << c.text;
    EXPECT_EQ(field(TableFormat::csv, c.text), c.csv) << c.text;
    EXPECT_EQ(field(TableFormat::json, c.text), c.json) << c.text;
    EXPECT_EQ(field(TableFormat::jsonl, c.text), c.json) << c.text;
    // field() sized its buffer by this bound, so it must hold for the longest escapes: three
    // control bytes become 3 x 6 characters and two quotes, 20 in all.
    EXPECT_LE(field(TableFormat::json, c.text).size(), vontral::detail::text_max(c.text.size()));
  }
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    parts.push_back(part);
  // getline gives no part after a final separator, so the empty last one is added here: "a," is
  // "a" and "". Without it a row whose last field is empty would seem one column short. An empty
  // text has no parts.
  if (!text.empty() && text.back() == separator)
    parts.emplace_back();
  return parts;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  // Drops just the one empty part that the final line feed leaves. A blank line inside the table,
  // or a second one at its end, stays and upsets the row counts.
  if (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

std::string table(const Structure& res, TableFormat format, const ReportOptions& options,
                  const vontral::detail::Engine& engine = {}) {
  // The write's own result is checked inside the capture, so a test that compares the returned
  // text also learns of a write that reported failure.
  return captured([&](FILE* out) {
    EXPECT_TRUE(vontral::detail::write_pair_table(res, out, format, options, engine));
  });
}

// 1ubi as the program reads it with names (one chain, no insertion codes).
const Structure& ubiquitin() {
  // Read once, on the first call, and shared by the tests after that. They get it const; a test
  // that needs another structure, such as one without atom names, changes a copy.
  static const Structure res = [] {
    vontral::ReadOptions read;
    read.by_chain = true;
    vontral::ReadResult r =
        vontral::read_residues((cli::kSource + "/examples/1ubi.pdb").c_str(), read);
    EXPECT_TRUE(r.outcome);
    return r.structure;
  }();
  return res;
}

struct PairCase {
  const char* name;
  ReportOptions options;
};

// The options o are changed step by step and copied into the list at each push, so the order of
// the lines matters: closest_atoms goes back to false before the separation case, while the cutoff
// of 5 stays for all three. The last two cases start from fresh options.
std::vector<PairCase> pair_cases() {
  std::vector<PairCase> cases = {{"every pair", {}}};
  ReportOptions o;
  o.cutoff = 5;
  cases.push_back({"cutoff", o});
  o.closest_atoms = true;
  cases.push_back({"cutoff, closest atoms", o});
  o.closest_atoms = false;
  o.min_separation = 3;
  cases.push_back({"cutoff, separation", o});
  ReportOptions every;
  every.closest_atoms = true;
  cases.push_back({"every pair, closest atoms", every});
  ReportOptions box;
  box.cutoff = 6;
  // The shortest edge is 40 with right angles, so the cutoff of 6 is well under the half height of
  // 20 beyond which a box is refused.
  box.box = vontral::Box::of_cell({40, 45, 50, 90, 90, 90});
  cases.push_back({"box", box});
  return cases;
}

// Each report line as its fields: the labels' numbers, distance, atoms.
std::vector<std::vector<std::string>> report_fields(const std::string& report, bool atoms) {
  std::vector<std::vector<std::string>> lines;
  for (const std::string& line : split(report, '\n')) {
    if (line.empty())
      continue;
    std::vector<std::string> f = split(line, ' ');
    // Starts at 3 because the labels before it can hold colons of their own. Each split adds one
    // field, so a step of 2 lands on the next atom: for CA:2 CA:10 at fields 3 and 4, the second
    // has moved to 5 when k gets there.
    for (size_t k = 3; atoms && k < f.size(); k += 2) {  // NAME:SERIAL as two fields
      const size_t colon = f[k].find(':');
      // The serial must be copied out before the next line cuts the field at its colon.
      f.insert(f.begin() + long(k) + 1, f[k].substr(colon + 1));
      f[k].resize(colon);
    }
    lines.push_back(f);
  }
  return lines;
}

TEST(PairTable, TsvRowsAreTheReportLinesWithNamedColumns) {
  const Structure& res = ubiquitin();
  for (const PairCase& c : pair_cases()) {
    ReportOptions by_chain = c.options;
    // Set for the report alone. The table is made from c.options without it and still has to name
    // chain and number, each in its own column.
    by_chain.by_chain = true;  // labels CHAIN:NUMBER
    const std::string report =
        captured([&](FILE* out) { vontral::print_pair_distances(res, out, by_chain); });
    const std::vector<std::string> rows = lines_of(table(res, TableFormat::tsv, c.options));
    const std::vector<std::string> columns = vontral::pair_table_columns(c.options);
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(split(rows[0], '\t'), columns) << c.name;
    const auto lines = report_fields(report, c.options.closest_atoms);
    // The table has one line more than the report, its header.
    ASSERT_EQ(rows.size(), lines.size() + 1) << c.name;
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::vector<std::string> f = split(rows[k + 1], '\t');
      ASSERT_EQ(f.size(), columns.size()) << rows[k + 1];
      const auto& line = lines[k];
      // The labels are CHAIN:NUMBER; the table has both, and the names.
      EXPECT_EQ(f[0] + ":" + f[1], line[0]) << c.name;
      // A row holds four fields for each residue: chain, number, insertion code and name, at 0 to
      // 3 for the first and 4 to 7 for the second. The distance is field 8 and the closest atoms
      // follow from 9.
      EXPECT_EQ(f[4] + ":" + f[5], line[1]) << c.name;
      EXPECT_EQ(f[2], "");
      EXPECT_EQ(f[3].size(), 3u);
      EXPECT_EQ(f[8], line[2]) << c.name;  // the same digits
      if (c.options.closest_atoms) {
        // Name and serial of both atoms: fields 9 to 12 of the row against 3 to 6 of the report
        // line, where report_fields has already parted them.
        for (size_t a = 0; a < 4; ++a)
          EXPECT_EQ(f[9 + a], line[3 + a]) << c.name;
      }
    }
  }
}

TEST(PairTable, FormatsHoldTheSameRows) {
  // Without a field to quote, CSV is TSV with commas, and the JSON document
  // is the JSON Lines between brackets.
  const Structure& res = ubiquitin();
  for (const PairCase& c : pair_cases()) {
    std::string tsv = table(res, TableFormat::tsv, c.options);
    for (char& ch : tsv)
      ch = ch == '\t' ? ',' : ch;
    EXPECT_EQ(table(res, TableFormat::csv, c.options), tsv) << c.name;
    // joined starts as the two characters "[\n", so a size above 2 means a row is already there
    // and a comma is due before the next. Two rows give "[\nr1,\nr2\n]\n".
    std::string lines = table(res, TableFormat::jsonl, c.options), joined = "[\n";
    for (const std::string& line : split(lines, '\n'))
      if (!line.empty())
        (joined += joined.size() > 2 ? ",\n" : "") += line;
    // Without a row the opening already ended its line, so an empty document is "[\n]\n" and has
    // no blank line in it.
    joined += joined.size() > 2 ? "\n]\n" : "]\n";
    EXPECT_EQ(table(res, TableFormat::json, c.options), joined) << c.name;
    // JSON Lines have no header, hence one line fewer than the TSV.
    EXPECT_EQ(lines_of(lines).size(), lines_of(tsv).size() - 1) << c.name;
  }
}

TEST(PairTable, TheSameBytesOnAnyNumberOfThreads) {
  // Small units (rows cut into chunks), some of them without a row under
  // a cutoff: JSON's separators are right wherever the rows fall.
  std::mt19937 rng(7);
  Structure res = test_support::structure_of(
      test_support::random_residues(rng, test_support::Coords::protein, 120, 120));
  // Every other chain name holds a quote, so the rows need quoting or escaping and differ in
  // length, which would show up a unit that wrote at the wrong place.
  for (size_t r = 0; r < res.residues(); ++r)
    res.chain_ids[r] = r % 2 ? "B" : "a\"b";
  // NaN is no cutoff at all, 0.5 leaves few rows or none in a unit, and 4 gives a mixture.
  for (double cutoff : {double(NAN), 0.5, 4.0})
    for (TableFormat format : kFormats) {
      ReportOptions options;
      options.cutoff = cutoff;
      options.threads = 1;
      const std::string one = table(res, format, options);
      for (unsigned threads : {2u, 3u})
        for (vontral::detail::Search search :
             {vontral::detail::Search::full, vontral::detail::Search::indexed}) {
          // The indexed search is tried only where there is a cutoff.
          if (search == vontral::detail::Search::indexed && std::isnan(cutoff))
            continue;
          options.threads = threads;
          vontral::detail::Engine engine = test_support::exact(vontral::detail::best_kernel());
          engine.search = search;
          engine.chunk_atoms = 40;
          EXPECT_EQ(table(res, format, options, engine), one)
              << threads << " threads, cutoff " << cutoff << ", format " << int(format);
        }
    }
}

TEST(PairTable, OneDocumentOverModels) {
  const Structure& res = ubiquitin();
  ReportOptions options;
  options.cutoff = 3;
  ReportOptions none = options;
  // Pairs must lie below the cutoff, and no distance is below 0.
  none.cutoff = 0;  // no pair
  for (TableFormat format : kFormats) {
    const std::string text = captured([&](FILE* out) {
      vontral::PairTable t(out, format, options, true);
      EXPECT_TRUE(t.add(res, 4));
      EXPECT_TRUE(t.finish());
    });
    // A model without rows before and after changes nothing; the model
    // column names each row's model.
    const std::string with_empty = captured([&](FILE* out) {
      vontral::PairTable t(out, format, options, true);
      Structure nothing;
      // Starts number one more than the residues, so even a structure of none needs the single 0.
      nothing.residue_starts = {0};
      EXPECT_TRUE(t.add(nothing, 1));
      EXPECT_TRUE(t.add(res, 4));
      EXPECT_TRUE(t.add(nothing, 7));
      EXPECT_TRUE(t.finish());
    });
    EXPECT_EQ(with_empty, text) << int(format);
    const std::string two = captured([&](FILE* out) {
      vontral::PairTable t(out, format, options, true);
      EXPECT_TRUE(t.add(res, 4));
      EXPECT_TRUE(t.add(res, 5));
      EXPECT_TRUE(t.finish());
    });
    if (format == TableFormat::json) {
      EXPECT_EQ(text.substr(0, 12), "[\n{\"model\":4");
      EXPECT_EQ(text.substr(text.size() - 4), "}\n]\n");
      EXPECT_EQ(two.find(",\n,"), std::string::npos);
      // With R bytes of rows one document is R + 5 long and two models make 2R + 7, which is twice
      // the first less 3. For R = 100: 105 and 207.
      EXPECT_EQ(two.size(), 2 * text.size() - 3);  // "[\n", rows, ",\n", rows, "\n]\n"
    } else if (format == TableFormat::jsonl) {
      EXPECT_EQ(text.substr(0, 11), "{\"model\":4,");
      EXPECT_EQ(two.size(), 2 * text.size());
    } else {
      EXPECT_EQ(text.substr(0, 6), "model" + std::string(1, format == TableFormat::csv ? ',' : '\t'));
      const size_t header = text.find('\n') + 1;
      // Both models' rows stand under one header, so doubling the single table counts the header
      // once too often.
      EXPECT_EQ(two.size(), 2 * text.size() - header);
    }
    // A table without rows still says what it would hold.
    const std::string empty = captured(
        [&](FILE* out) { vontral::PairTable(out, format, none, true).finish(); });
    EXPECT_EQ(empty, vontral::detail::table_start(format, vontral::pair_table_columns(none, true)) +
                         vontral::detail::table_end(format, false));
  }
}

TEST(PairTable, FailedWritesAndRefusals) {
  const Structure& res = ubiquitin();
  for (TableFormat format : kFormats) {
    // Opening this device works and writing to it fails for want of space, which is how a full
    // disk looks to the program. It exists on Linux.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(vontral::print_pair_table(res, full, format)) << int(format);
    std::fclose(full);
    // Closest atoms of a structure without atom names: refused before any output.
    Structure bare = res;
    bare.atom_names.clear();
    ReportOptions closest;
    closest.closest_atoms = true;
    const std::string out = captured([&](FILE* f) {
      EXPECT_THROW(vontral::print_pair_table(bare, f, format, closest), std::invalid_argument);
      // The capture spans the whole life of t, so neither creating it, the refused add nor its
      // destruction may write a header or an opening bracket.
      vontral::PairTable t(f, format, closest);
      EXPECT_THROW(t.add(bare), std::invalid_argument);
    });
    EXPECT_EQ(out, "");
  }
}

TEST(FrequencyTable, RowsAreTheLinesWithNamedColumns) {
  vontral::ReadOptions read;
  read.by_chain = true;
  vontral::Models models =
      vontral::read_models((cli::kSource + "/tests/data/1adz_models_1_2.pdb").c_str(), read);
  ASSERT_TRUE(models.outcome);
  ReportOptions options;
  options.cutoff = 5;
  options.by_chain = true;
  vontral::ContactFrequencies tally(options);
  // The tally takes one model at a time, and its fractions are counts over the number of models
  // added.
  for (const vontral::Model& m : models.models)
    tally.add(m.residues);
  const std::string text = captured([&](FILE* out) { EXPECT_TRUE(tally.print(out)); });
  const std::string tsv =
      captured([&](FILE* out) { EXPECT_TRUE(tally.print(out, TableFormat::tsv)); });
  const auto lines = report_fields(text, false);
  const std::vector<std::string> rows = lines_of(tsv);
  ASSERT_EQ(rows.size(), lines.size() + 1);
  EXPECT_EQ(split(rows[0], '\t'), vontral::frequency_table_columns());
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::vector<std::string> f = split(rows[k + 1], '\t');
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(f[0] + ":" + f[1], lines[k][0]);
    EXPECT_EQ(f[4] + ":" + f[5], lines[k][1]);
    // The last three fields are the number of models with the contact, its fraction of the models
    // and its shortest distance, digit for digit as in the text.
    EXPECT_EQ(f[8], lines[k][2]);
    EXPECT_EQ(f[9], lines[k][3]);
    EXPECT_EQ(f[10], lines[k][4]);
  }
  // JSON: the JSON Lines between brackets.
  const std::string jsonl =
      captured([&](FILE* out) { EXPECT_TRUE(tally.print(out, TableFormat::jsonl)); });
  std::string joined = "[\n";
  for (const std::string& line : split(jsonl, '\n'))
    if (!line.empty())
      (joined += joined.size() > 2 ? ",\n" : "") += line;
  joined += "\n]\n";
  EXPECT_EQ(captured([&](FILE* out) { EXPECT_TRUE(tally.print(out, TableFormat::json)); }),
            joined);
  // A tally to which no model was added still prints a whole JSON document.
  vontral::ContactFrequencies none(options);
  EXPECT_EQ(captured([&](FILE* out) { none.print(out, TableFormat::json); }), "[\n]\n");
}

TEST(FormatOption, TheProgramsTablesAndItsWords) {
  const std::string ubi = cli::kSource + "/examples/1ubi.pdb";
  const cli::Result text = cli::run(cli::kBin, {ubi});
  EXPECT_EQ(cli::run(cli::kBin, {"--format", "text", ubi}).out, text.out);
  EXPECT_EQ(cli::run(cli::kBin, {"--format=text", "-c", "4", ubi}).out,
            cli::run(cli::kBin, {"-c", "4", ubi}).out);
  // An unknown word, a known one in capitals and an empty one: names are matched in their exact
  // case, and a bad one is refused before any report is printed.
  for (const char* bad : {"xml", "TSV", ""}) {
    const cli::Result r = cli::run(cli::kBin, {"--format", bad, ubi});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: Option --format takes text, tsv, csv, json or jsonl, not '" +
                         std::string(bad) + "'\n" + "Usage: vontral [options] <pdb file> (see vontral --help)\n");
  }
  const cli::Result missing = cli::run(cli::kBin, {ubi, "--format"});
  EXPECT_EQ(missing.out, text.out);  // after the file: ignored, as any option there
  // The program's tables are the library's.
  vontral::ReportOptions options;
  options.cutoff = 4.5;
  options.closest_atoms = true;
  vontral::ReadOptions read;
  // The closest atoms are printed by name and serial, so the library's reading must keep the
  // atoms' details to match the program's.
  read.details = true;
  const vontral::ReadResult r = vontral::read_residues(ubi.c_str(), read);
  for (auto [name, format] : {std::pair{"tsv", TableFormat::tsv}, {"csv", TableFormat::csv},
                              {"json", TableFormat::json}, {"jsonl", TableFormat::jsonl}}) {
    const cli::Result t = cli::run(cli::kBin, {"--format", name, "-c", "4.5", "--closest-atoms", ubi});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, table(r.structure, format, options)) << name;
    // A failed write is the program's failure.
    cli::Options o;
    // Standard output on the full device: the run has to end with status 1 and say so, and not
    // pass for a success with a short table.
    o.stdout_mode = cli::Stdout::dev_full;
    const cli::Result f = cli::run(cli::kBin, {"--format", name, ubi}, o);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err.substr(0, 29), "ERROR: Failed to write output");
  }
}

}  // namespace
