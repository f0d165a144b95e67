// mmCIF input: the rows of the _atom_site table, in file order, under the
// rules of the PDB reader mapped onto the table's columns.
//
//   ATOM records     rows whose group_PDB is ATOM; without that column, the
//                    rows of the residues that a PDB file of the structure
//                    writes as ATOM records (polymer residues of standard
//                    names: not water, not ligands)
//   atom name        auth_atom_id, else label_atom_id (hydrogen: first letter H)
//   residue number   auth_seq_id, else label_seq_id (as strtol reads it)
//   chain            auth_asym_id, else label_asym_id
//   insertion code   pdbx_PDB_ins_code
//   model            pdbx_PDB_model_num (none: every row is model 1)
//   x, y, z          Cartn_x, Cartn_y, Cartn_z, read as the PDB coordinate
//                    fields are
//
// The text is parsed by gemmi's CIF reader; where group_PDB is missing,
// gemmi's structure reader tells which residues are polymer residues.

#include <gemmi/cif.hpp>
#include <gemmi/mmcif.hpp>
#include <gemmi/resinfo.hpp>

#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "input.hpp"
#include "reader.hpp"

namespace vontral::detail {
namespace {

namespace cif = gemmi::cif;

// The position of the column `name` of the table, -1 if it has none.
int column(cif::Table& table, const char* name) {
  std::string tag = gemmi::to_lower(std::string("_atom_site.") + name);  // iequal wants it lower
  cif::Table::Row tags = table.tags();
  for (int pos : table.positions)
    if (gemmi::iequal(tags.value_at_unsafe(pos), tag))
      return pos;
  return -1;
}

int first_column(cif::Table& table, const char* name, const char* fallback) {
  int pos = column(table, name);
  return pos >= 0 ? pos : column(table, fallback);
}

// A value as text: quotes taken off; '?' and '.' (unknown, inapplicable)
// are empty.
std::string_view text_of(const std::string& v) {
  if (cif::is_null(v))
    return {};
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\''))
    return std::string_view(v).substr(1, v.size() - 2);
  if (v.size() > 2 && v[0] == ';' && v[v.size() - 2] == '\n')  // a text field
    return std::string_view(v).substr(1, v.size() - (v[v.size() - 3] == '\r' ? 4 : 3));
  return v;
}

std::string residue_key(const std::string& model, const std::string& chain,
                        const gemmi::SeqId& seqid, const std::string& name) {
  std::string key = model;
  key += '\x1f';
  key += chain;
  key += '\x1f';
  key += std::to_string(seqid.num.value);
  key += seqid.icode;
  key += '\x1f';
  key += name;
  return key;
}

// What a conversion to the PDB format writes as ATOM records, for files
// without group_PDB: residues of polymer (or unknown) entities whose name
// is a standard residue's; never water, ligands or branched sugars.
bool written_as_atom(const gemmi::Residue& r) {
  if (r.het_flag != '\0')
    return r.het_flag == 'A';
  if (r.entity_type == gemmi::EntityType::Branched ||
      r.entity_type == gemmi::EntityType::NonPolymer ||
      r.entity_type == gemmi::EntityType::Water)
    return false;
  return gemmi::find_tabulated_residue(r.name).is_standard();
}

// The residues written as ATOM records, by model, chain, sequence id and
// name, as gemmi's structure reader finds them.  Empty when it cannot build
// the structure (columns that it needs are missing).
std::unordered_set<std::string> atom_residues(const cif::Document& doc) {
  std::unordered_set<std::string> keys;
  gemmi::Structure st;
  try {
    st = gemmi::make_structure(doc);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return keys;
  }
  for (const gemmi::Model& model : st.models)
    for (const gemmi::Chain& chain : model.chains)
      for (const gemmi::Residue& r : chain.residues)
        if (written_as_atom(r))
          keys.insert(residue_key(model.name, chain.name, r.seqid, r.name));
  return keys;
}

void read_rows(cif::Document& doc, const ReadOptions& options, ReadResult& result) {
  if (doc.blocks.empty()) {
    result.problem = "has no _atom_site table";
    return;
  }
  cif::Block& block = doc.blocks[0];
  cif::Table table = block.find_mmcif_category("_atom_site.");
  if (!table.ok()) {
    result.problem = "has no _atom_site table";
    return;
  }
  const int x = column(table, "Cartn_x"), y = column(table, "Cartn_y"),
            z = column(table, "Cartn_z");
  for (auto [pos, name] : {std::pair{x, "Cartn_x"}, {y, "Cartn_y"}, {z, "Cartn_z"}})
    if (pos < 0) {
      result.problem = std::string("has no _atom_site.") + name + " column";
      return;
    }
  const int group = column(table, "group_PDB");
  const int atom_name = first_column(table, "auth_atom_id", "label_atom_id");
  const int seq = first_column(table, "auth_seq_id", "label_seq_id");
  const int chain = first_column(table, "auth_asym_id", "label_asym_id");
  const int icode = column(table, "pdbx_PDB_ins_code");
  const int model = column(table, "pdbx_PDB_model_num");
  // Without group_PDB, the rows of the residues that gemmi's structure
  // reader finds and a PDB file writes as ATOM records, matched as it
  // matches rows to residues.
  std::unordered_set<std::string> atom_keys;
  int auth_seq = -1, comp = -1;
  if (group < 0) {
    atom_keys = atom_residues(doc);
    auth_seq = column(table, "auth_seq_id");
    comp = first_column(table, "auth_comp_id", "label_comp_id");
  }
  static const std::string kNull = "?";
  auto raw = [](cif::Table::Row& row, int pos) -> const std::string& {
    return pos >= 0 ? row.value_at_unsafe(pos) : kNull;
  };
  auto is_atom_record = [&](cif::Table::Row& row, std::string_view model_text) {
    if (group >= 0)
      return text_of(raw(row, group)) == "ATOM";
    if (auth_seq < 0 || comp < 0)
      return false;
    const std::string* ins = icode >= 0 ? &row.value_at_unsafe(icode) : nullptr;
    gemmi::SeqId seqid = gemmi::impl::make_seqid(cif::as_string(raw(row, auth_seq)), ins);
    return atom_keys.count(residue_key(std::string(model_text), cif::as_string(raw(row, chain)),
                                       seqid, cif::as_string(raw(row, comp)))) != 0;
  };

  bool wanted_model_seen = options.model == 0 || (model < 0 && options.model == 1);
  const size_t rows = table.length();
  for (size_t k = 0; k < rows; ++k) {
    cif::Table::Row row = table[static_cast<int>(k)];
    std::string_view model_text = model >= 0 ? text_of(raw(row, model)) : "1";
    if (options.model != 0) {
      if (read_int(model_text) != options.model)
        continue;
      wanted_model_seen = true;
    }
    if (!is_atom_record(row, model_text))
      continue;
    std::string_view name = text_of(raw(row, atom_name));
    if (!name.empty() && name[0] == 'H')
      continue;
    std::string_view ins = text_of(raw(row, icode));
    std::string_view cx = text_of(raw(row, x)), cy = text_of(raw(row, y)),
                     cz = text_of(raw(row, z));
    add_atom(result.residues, options.by_chain, read_int(text_of(raw(row, seq))),
             std::string(text_of(raw(row, chain))), ins.empty() ? ' ' : ins[0],
             Coor3f{read_coord(cx, 0, cx.size()), read_coord(cy, 0, cy.size()),
                    read_coord(cz, 0, cz.size())});
  }
  if (!wanted_model_seen)
    result.problem = model_problem(options.model);
}

}  // namespace

void read_mmcif(const std::string& text, const ReadOptions& options, ReadResult& result) {
  try {
    cif::Document doc = cif::read_memory(text.data(), text.size(), "mmCIF");
    read_rows(doc, options, result);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {  // gemmi's parse errors, with the line
    result.residues.clear();
    result.problem = std::string("is not valid mmCIF: ") + e.what();
  }
}

}  // namespace vontral::detail
