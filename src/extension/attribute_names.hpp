// The names of a node update's attributes, in the order of NodeAttribute, interned once for the
// whole module: the keys of an update's dict form (read by the conversions, written by to_dict)
// and the keyword parameters of add_nodes' attribute columns.
#pragma once

#include "py_ref.hpp"

namespace vorel::ext {

inline InternedStr label_str{"label"};
inline InternedStr url_str{"url"};
inline InternedStr size_str{"size"};
inline InternedStr red_str{"red"};
inline InternedStr green_str{"green"};
inline InternedStr blue_str{"blue"};
inline InternedStr show_label_str{"show_label"};

}  // namespace vorel::ext
