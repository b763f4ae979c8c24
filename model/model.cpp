#include "model/model.h"

namespace tavrel {

template class Model<VintoralTraits>;

}  // namespace tavrel
