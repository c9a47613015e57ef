// Index checking shared by the runtime's lists.
#include "rtl/Exception.h"

#include <string>

void CheckListIndex(int index, int count) {
  if (index < 0 || index >= count)
    throw EListError("Listenindex "
                     "\xfc"
                     "berschreitet das Maximum (" +
                     std::to_string(index) + ")");
}
