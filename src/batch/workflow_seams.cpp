#include "batch/workflow_seams.h"

namespace kestrune::batch {

namespace {

// The sentence of the product-ratio recognition when it found no ratio; until
// the recognition is built every task that asks for it ends with it.
class UnavailableRatioResolver final : public ProductRatioResolver {
 public:
  std::string resolve(const std::filesystem::path&) override {
    throw Error("产品比例识别未完成，请手动选择尺寸或稍后重试。");
  }
};

}  // namespace

WorkflowSeams with_defaults(WorkflowSeams seams) {
  if (!seams.prepare_batch)
    seams.prepare_batch = [](const CustomNameRequest&) -> CustomNameBatch {
      throw Error("定制换名批次功能尚未就绪，无法读取订单表格。");
    };
  if (!seams.base_photo)
    seams.base_photo = [](const std::string&) -> std::filesystem::path {
      throw Error("印花转印功能尚未就绪，无法选择产品底图。");
    };
  if (!seams.expand_reference_tasks)
    seams.expand_reference_tasks = [](const std::vector<GenerationTask>&,
                                      const std::vector<std::filesystem::path>&) -> std::vector<GenerationTask> {
      throw Error("参考图组合功能尚未就绪，无法建立参考图任务。");
    };
  if (!seams.expand_tasks)
    seams.expand_tasks = [](const std::vector<GenerationTask>&, const std::string&) -> std::vector<GenerationTask> {
      throw Error("两段式转印流程尚未就绪，无法建立转印任务。");
    };
  if (!seams.product_ratio_resolver)
    seams.product_ratio_resolver = [](const RatioResolverArgs&) -> std::shared_ptr<ProductRatioResolver> {
      return std::make_shared<UnavailableRatioResolver>();
    };
  if (!seams.generate_entry_bytes)
    seams.generate_entry_bytes = [](const EntryBytesRequest&) -> std::string {
      throw Error("桌旗设计生成功能尚未就绪，本项未提交。");
    };
  if (!seams.transfer_prompt)
    seams.transfer_prompt = [](const std::string&) -> std::string {
      throw Error("印花转印功能尚未就绪，无法生成转印提示词；本项未提交。");
    };
  if (!seams.stage_prompt)
    seams.stage_prompt = [](const GenerationTask&, const std::string&) -> std::string {
      throw Error("两段式转印流程尚未就绪，无法生成分段提示词；本项未提交。");
    };
  return seams;
}

}  // namespace kestrune::batch
