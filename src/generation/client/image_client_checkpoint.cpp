// The recovery checkpoint of a submission: the thread's journal and the run's
// hook learn each phase of the request before and after it leaves, so that a
// result the provider may already have made is fetched later without a new
// submission. The record never holds a key, a prompt or a request body.
#include "generation/client/image_client.h"

namespace kestrune {

void MultiProviderImageClient::checkpoint_submission(std::string_view phase, std::string_view url,
                                                     const ojson& payload) {
  const CheckpointRoute route{route_protocol_, model_family(), route_base_url(), last_request_model()};
  ImageRequestContext& context = request_context();
  kestrune::checkpoint_submission(context, phase, checkpoint_record(route, context, url, payload));
}

}  // namespace kestrune
