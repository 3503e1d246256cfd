// What the extras share on every system; their code is in
// child_extras_posix.cpp and child_extras_windows.cpp.
#include "child_extras.h"

#include <memory>

namespace runner {

ChildExtras::ChildExtras() = default;
ChildExtras::~ChildExtras() = default;

ChildExtras& extras(ChildRequest& request) {
  if (!request.extras) request.extras = std::make_shared<ChildExtras>();
  // The only hooks there are: these extras.
  return static_cast<ChildExtras&>(*request.extras);
}

}  // namespace runner
