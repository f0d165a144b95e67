// The reference for the mmCIF reader: the same table rules (see the header
// of src/mmcif.cpp) on gemmi's CIF document, which parses the whole text
// first.  This was the library's reader before its own tokenizer; the tests
// compare the two.  It is built as C++17 under clang (see
// tests/CMakeLists.txt).
#include <gemmi/cif.hpp>
#include <gemmi/resinfo.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "build.hpp"
#include "fields.hpp"
#include "gemmi_reference.hpp"

namespace gemmi_reference {
namespace {

using namespace vontral;
using namespace vontral::detail;

namespace cif = gemmi::cif;

// A value as text: quotes and text-field markers taken off; '?' and '.'
// (unknown, inapplicable) are empty.
std::string_view text_of(const std::string* v) {
  if (!v || cif::is_null(*v))
    return {};
  const std::string& s = *v;
  if (s.size() >= 2 && (s[0] == '"' || s[0] == '\''))
    return std::string_view(s).substr(1, s.size() - 2);
  if (s.size() > 2 && s[0] == ';' && s[s.size() - 2] == '\n')  // a text field
    return std::string_view(s).substr(1, s.size() - (s[s.size() - 3] == '\r' ? 4 : 3));
  return s;
}

enum Column {
  kX, kY, kZ, kGroup, kAuthAtom, kLabelAtom, kAuthSeq, kLabelSeq, kAuthAsym, kLabelAsym,
  kInsCode, kModel, kElement, kId, kAltId, kOccupancy, kAuthComp, kLabelComp, kEntity,
};

const std::vector<std::string> kColumns = {
    "Cartn_x", "Cartn_y", "Cartn_z", "?group_PDB", "?auth_atom_id", "?label_atom_id",
    "?auth_seq_id", "?label_seq_id", "?auth_asym_id", "?label_asym_id", "?pdbx_PDB_ins_code",
    "?pdbx_PDB_model_num", "?type_symbol", "?id", "?label_alt_id", "?occupancy",
    "?auth_comp_id", "?label_comp_id", "?label_entity_id"};

// The type of a row's entity ("polymer", "non-polymer", "water",
// "branched", ...; "" where the file does not say): from _entity.type, by
// the row's label_entity_id or by its label_asym_id's
// _struct_asym.entity_id.
class EntityTypes {
public:
  explicit EntityTypes(cif::Block& block) {
    for (auto row : block.find("_entity.", {"id", "type"}))
      type_[row.str(0)] = gemmi::to_lower(row.str(1));
    for (auto row : block.find("_struct_asym.", {"id", "entity_id"}))
      asym_entity_[row.str(0)] = row.str(1);
  }

  std::string_view of(cif::Table::Row& row) const {
    std::string_view entity = text_of(row.ptr_at(kEntity));
    if (entity.empty()) {
      auto a = asym_entity_.find(text_of(row.ptr_at(kLabelAsym)));
      if (a == asym_entity_.end())
        return {};
      entity = a->second;
    }
    auto t = type_.find(entity);
    return t != type_.end() ? std::string_view(t->second) : std::string_view();
  }

private:
  std::map<std::string, std::string, std::less<>> type_, asym_entity_;
};

// For files without group_PDB: which residues a PDB file of the structure
// writes as ATOM records.  Those of polymer entities (or of unknown ones)
// whose name is a standard residue's; never water, other non-polymers or
// branched sugars.  Where the file does not give an entity's type, a
// label_asym_id of one residue is a non-polymer, of more a polymer.
class AtomRecords {
public:
  AtomRecords(const EntityTypes& types, cif::Table& atoms) : types_(types) {
    for (size_t k = 0, n = atoms.length(); k < n; ++k) {
      auto row = atoms[static_cast<int>(k)];
      std::string asym(text_of(row.ptr_at(kLabelAsym)));
      std::string seq(text_of(row.ptr_at(kAuthSeq)));
      auto [it, added] = first_residue_.try_emplace(asym, seq);
      if (!added && it->second != seq)
        several_.insert(asym);
    }
  }

  bool written_as_atom(cif::Table::Row& row) const {
    std::string comp(text_of(row.ptr_at(row.has(kAuthComp) ? kAuthComp : kLabelComp)));
    std::string type(types_.of(row));
    if (type.empty()) {
      if (gemmi::find_tabulated_residue(comp).is_water())
        return false;
      type = several_.count(std::string(text_of(row.ptr_at(kLabelAsym)))) ? "polymer"
                                                                          : "non-polymer";
    }
    if (type == "branched" || type == "non-polymer" || type == "water")
      return false;
    return gemmi::find_tabulated_residue(comp).is_standard();
  }

private:
  const EntityTypes& types_;
  std::map<std::string, std::string> first_residue_;
  std::set<std::string> several_;
};

void read_rows(cif::Document& doc, ReadResult& result, const KeepOnly* only) {
  Outcome& outcome = result.outcome;
  if (doc.blocks.empty()) {
    outcome.kind = Outcome::bad_mmcif;
    outcome.detail = "has no _atom_site table";
    return;
  }
  cif::Block& block = doc.blocks[0];
  cif::Table table = block.find("_atom_site.", kColumns);
  if (!table.ok()) {
    outcome.kind = Outcome::bad_mmcif;
    outcome.detail = "has no _atom_site table";
    if (block.find_mmcif_category("_atom_site.").ok())
      for (const char* name : {"Cartn_x", "Cartn_y", "Cartn_z"})
        if (!block.has_tag(std::string("_atom_site.") + name)) {
          outcome.detail = std::string("has no _atom_site.") + name + " column";
          break;
        }
    return;
  }
  Structure& s = result.structure;
  const bool grouped = table.has_column(kGroup);
  // Without group_PDB, the residue number must be the author's, and the
  // residue must have a name, to tell which records a PDB file has.
  const bool classifiable =
      table.has_column(kAuthSeq) && (table.has_column(kAuthComp) || table.has_column(kLabelComp));
  const EntityTypes entity_types(block);
  std::unique_ptr<AtomRecords> atom_records;
  if (!grouped && classifiable)
    atom_records = std::make_unique<AtomRecords>(entity_types, table);
  if (!table.has_column(kModel))
    s.model_numbers = {1};
  const size_t rows = table.length();
  for (size_t k = 0; k < rows; ++k) {
    cif::Table::Row row = table[static_cast<int>(k)];
    int model = 1;
    if (table.has_column(kModel)) {
      model = read_int(text_of(row.ptr_at(kModel)));
      if (s.model_numbers.empty() || s.model_numbers.back() != model)
        s.model_numbers.push_back(model);
    }
    Record record;
    if (grouped) {
      std::string_view group = text_of(row.ptr_at(kGroup));
      if (group == "ATOM")
        record = Record::atom;
      else if (group == "HETATM")
        record = Record::hetatm;
      else
        continue;
    } else {
      record = atom_records && atom_records->written_as_atom(row) ? Record::atom : Record::hetatm;
    }
    auto field = [&](int a, int b = -1) {
      return text_of(row.ptr_at(b < 0 || row.has(a) ? a : b));
    };
    if (only && !only->keeps(record, field(kAuthAtom, kLabelAtom), model))
      continue;
    std::string_view ins = field(kInsCode), alt = field(kAltId), occupancy = field(kOccupancy);
    std::string_view x = field(kX), y = field(kY), z = field(kZ);
    AtomRecord a;
    a.record = record;
    a.model = model;
    a.chain = field(kAuthAsym, kLabelAsym);
    a.num = read_int(field(kAuthSeq, kLabelSeq));
    a.icode = ins.empty() ? ' ' : ins[0];
    a.residue_name = field(kAuthComp, kLabelComp);
    a.name = field(kAuthAtom, kLabelAtom);
    a.element = field(kElement);
    a.serial = read_int(field(kId));
    a.altloc = alt.empty() ? ' ' : alt[0];
    a.occupancy = occupancy.empty() ? 1.0f : read_float(occupancy);
    a.x = read_float(x);
    a.y = read_float(y);
    a.z = read_float(z);
    // A HETATM residue of a polymer entity is a modified residue of a chain.
    a.in_polymer = record == Record::hetatm && entity_types.of(row) == "polymer";
    add_atom(s, a, !only || only->details);
  }
  // Each number once, in the order it first comes.
  std::vector<int32_t> numbers;
  for (const int32_t n : s.model_numbers)
    if (std::find(numbers.begin(), numbers.end(), n) == numbers.end())
      numbers.push_back(n);
  s.model_numbers = numbers;
}

}  // namespace

void read_mmcif(std::string_view text, ReadResult& result, const KeepOnly* only) {
  result.outcome.format = Format::mmcif;
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  try {
    cif::Document doc = cif::read_memory(text.data(), text.size(), "mmCIF");
    read_rows(doc, result, only);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {  // gemmi's parse errors, with the line
    result.structure = Structure{};
    result.outcome.kind = Outcome::bad_mmcif;
    result.outcome.detail = std::string("is not valid CIF: ") + e.what();
  }
}

}  // namespace gemmi_reference
