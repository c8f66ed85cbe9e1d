#include "history/retention.h"

namespace tavo::cli::history {

bool Retention::apply(HistoryWriter& writer, std::string* error) {
  (void)writer;
  (void)error;
  return age_ns_ == 0 && bytes_ == 0 ? true : true;
}

}  // namespace tavo::cli::history
