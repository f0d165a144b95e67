// Contact frequencies over several structures (the models of a file): for
// each pair of residue labels, the models it is a contact in.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "text.hpp"
#include "vontral/vontral.hpp"

namespace vontral {

bool print_contact_frequencies(std::span<const Structure> models, FILE* out,
                               const ReportOptions& options) {
  // Each pair by its two labels, in the order the pairs first appear.
  struct Pair {
    std::string first, second;
    size_t count = 0;
    double smallest = INFINITY;
    size_t last_model = SIZE_MAX;
  };
  std::vector<Pair> pairs;
  std::unordered_map<std::string, size_t> index;
  for (size_t m = 0; m < models.size(); ++m) {
    const Structure& res = models[m];
    if (res.empty())
      continue;  // a model left with no residue: nothing to count, nor a cell to ask for
    const std::vector<detail::Label> labels = detail::labels_of(res, options.by_chain, options.residue_names);
    const Contacts c = contacts(res, options);
    for (size_t k = 0; k < c.i.size(); ++k) {
      const detail::Label &a = labels[c.i[k]], &b = labels[c.j[k]];
      std::string key(a.text, a.len);
      key.append(b.text, b.len);
      auto [it, added] = index.try_emplace(key, pairs.size());
      if (added)
        pairs.push_back({std::string(a.text, a.len), std::string(b.text, b.len)});
      Pair& p = pairs[it->second];
      // A pair of labels may occur twice in one model (numbers that come
      // back); it counts once.
      if (p.last_model != m) {
        p.last_model = m;
        ++p.count;
      }
      p.smallest = std::min(p.smallest, c.distance[k]);
    }
  }
  char line[2 * detail::Label::kCapacity + 3 * detail::kFixed6Max + 32];
  for (const Pair& p : pairs) {
    char* e = line;
    std::memcpy(e, p.first.data(), p.first.size());
    e += p.first.size();
    std::memcpy(e, p.second.data(), p.second.size());
    e += p.second.size();
    e = std::to_chars(e, e + 20, p.count).ptr;
    *e++ = ' ';
    e = detail::put_fixed6(e, double(p.count) / double(models.size()));
    *e++ = ' ';
    e = detail::put_fixed6(e, p.smallest);
    *e++ = '\n';
    if (std::fwrite(line, 1, size_t(e - line), out) != size_t(e - line))
      return false;
  }
  return true;
}

}  // namespace vontral
