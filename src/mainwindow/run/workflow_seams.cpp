/*
 * Fills the set of functions through which the batch code calls the tools code. Most entries are
 * tools functions assigned directly; preparing a custom-name batch goes through an adapter that
 * repacks the tools result into the batch side's type, with its report rows as JSON.
 */
#include "mainwindow/run/workflow_seams.h"

#include "tools/custom_name/batch_preparation.h"
#include "tools/workflows/product_ratio.h"
#include "tools/workflows/print_transfer.h"
#include "tools/workflows/reference_batch.h"
#include "tools/workflows/transfer_pipeline.h"
#include "tools/runner/table_runner.h"

namespace kestrune {

namespace {

// The check list row as the run's report holds it, in the check list's order.
ojson report_record(const tools::custom_name_batch::ReportRow& row) {
  ojson r = ojson::object();
  r["sheet"] = row.order.sheet;
  r["row"] = row.order.row;
  r["SKU货号"] = row.order.sku;
  r["文字内容"] = row.order.text;
  r["定制ID"] = row.order.custom_id;
  r["source"] = row.source.string();
  r["状态"] = row.status;
  return r;
}

batch::CustomNameBatch prepare_custom_name_batch(const batch::CustomNameRequest& request) {
  namespace cn = tools::custom_name_batch;
  // u8path reads the document path as UTF-8, whatever the platform's own narrow encoding.
  cn::PreparedBatch prepared = cn::prepare_batch(std::filesystem::u8path(request.document), request.image_root,
                                                 request.template_text, std::nullopt, request.storage_mode,
                                                 request.extract);
  batch::CustomNameBatch out;
  // Folders and tasks are moved out, so `prepared` must not be read for them afterwards; its
  // report stays, as the loop below converts it row by row.
  out.batch_dir = std::move(prepared.batch_dir);
  out.output_dir = std::move(prepared.output_dir);
  out.tasks = std::move(prepared.tasks);
  out.report.reserve(prepared.report.size());
  for (const auto& row : prepared.report) out.report.push_back(report_record(row));
  return out;
}

}  // namespace

batch::WorkflowSeams make_workflow_seams() {
  batch::WorkflowSeams seams;
  seams.prepare_batch = prepare_custom_name_batch;
  // Stores the maker uncalled: no resolver is built here.
  seams.product_ratio_resolver = tools::make_product_ratio_resolver;
  seams.expand_tasks = tools::transfer_pipeline::expand_tasks;
  seams.stage_prompt = tools::transfer_pipeline::stage_prompt;
  seams.base_photo = tools::print_transfer::base_photo;
  seams.transfer_prompt = tools::print_transfer::transfer_prompt;
  seams.expand_reference_tasks = tools::reference_batch::expand_reference_tasks;
  // Named without an object, so it must stay a static member.
  seams.generate_entry_bytes = tools::table_runner::TableRunner::generate_entry_bytes;
  return seams;
}

}  // namespace kestrune
