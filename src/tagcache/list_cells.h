#pragma once
// Owner of the cells of a GList whose data it does not own (tracks belong to libgpod).

#include <memory>

#include <glib.h>

namespace tagcache {

struct list_cells_free {
    void operator()(GList* l) const { g_list_free(l); }
};
using list_cells = std::unique_ptr<GList, list_cells_free>;

}  // namespace tagcache
