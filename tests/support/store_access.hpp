#pragma once

#include "store/store.hpp"

namespace zorvi::store {

// Tests seed and inspect rows through the store's own locked connection; the program never does.
struct ConnectionAccess {
    static Store::Connection of(Store& store) { return store.connection(); }
};

}  // namespace zorvi::store
