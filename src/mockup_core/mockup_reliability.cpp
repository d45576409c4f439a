/*
 * Rewrites the script text of a template page so that its inputs, rendering and saving run in step
 * with the host. apply_reliability cuts out the background worker's code, patches it, splices it
 * back and then replaces the page's own functions and message branches, finding each place by
 * literal text. In the patched page the worker fetches an input, renders one scene and posts the
 * result; the page saves it and answers with xwSaved, which releases the worker for the next
 * scene. The constants depend on each other: FILES declares the counter and the error helper that
 * the other page pieces use, and WORKER_RUN declares the slot that ACKNOWLEDGE empties.
 */
#include "mockup_core/mockup_reliability.h"

#include "mockup_core/host_bridge.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_text.h"
#include "core/text.h"

namespace kestrune::mockups {

// One result in flight: the worker arms `xwAck` before it sends `result` and
// waits there until the page's `xwSaved` comes back, so the host's saves
// arrive one at a time and in rendering order, and the worker holds no more
// than one finished image.
const std::string_view WORKER_RUN = R"JS(
let xwAck=null;
function xwError(e){if(e===undefined||e===null)return '未知异常';return (e&&e.message)||String(e);}
async function xwRetry(work,label){
  let last=null;
  for(let attempt=1;attempt<=3;attempt++){
    try{return await work();}
    catch(e){
      last=e;
      if(cancelled||(e&&e.name==='CancelledError'))throw e;
      if(attempt<3){send('log',{text:label+'暂未完成，正在重试 '+attempt+'/2：'+xwError(e)});await ZEZ.delay(250*attempt);}
    }
  }
  throw last;
}
async function run(job){
  if(busy)return;
  busy=true;cancelled=false;
  let completed=0,failed=0,success=0;
  const total=job.plans.length*job.scenes.length;
  try{
    if(typeof OffscreenCanvas==='undefined'||typeof createImageBitmap==='undefined')throw new Error('运行环境不支持后台套图');
    for(const plan of job.plans){
      if(cancelled)break;
      send('group',{folder:plan.folder,total:job.scenes.length});
      let tex=null;
      try{tex=await xwRetry(()=>texture(plan.file),'读取 '+plan.file.name);}
      catch(e){failed+=job.scenes.length;completed+=job.scenes.length;send('inputError',{folder:plan.folder,error:'E-INPUT '+xwError(e),completed:completed,total:total});continue;}
      for(let i=0;i<job.scenes.length&&!cancelled;i++){
        const s=job.scenes[i],sequence=i+1;
        send('current',{text:'正在生成 '+plan.file.name+' · '+s.title});
        try{
          let blob=await xwRetry(async()=>{
            try{return await render(tex,s,job.size,job.format,f=>send('progress',{completed:completed,total:total,f:f}));}
            catch(e){cache.clear();cacheBytes=0;throw e;}
          },'渲染 '+plan.folder+'_'+sequence);
          if(cancelled)break;
          let thumb=await preview(blob).catch(()=>null);
          const acknowledged=new Promise(resolve=>{xwAck=resolve;});
          send('result',{folder:plan.folder,sequence:sequence,sceneId:s.id,path:ZEZ.outputPath(plan.folder,sequence,job.format),blob:blob,thumb:thumb,completed:completed,total:total});
          blob=null;thumb=null;
          const ack=await acknowledged;
          completed++;
          if(ack&&ack.ok)success++;else failed++;
        }catch(e){
          if(e&&e.name==='CancelledError'){cancelled=true;break;}
          failed++;completed++;
          send('itemError',{error:plan.folder+'_'+sequence+'：E-RENDER '+xwError(e),completed:completed,total:total});
        }
        await ZEZ.delay();
      }
      if(tex&&tex.close)tex.close();
      tex=null;
    }
  }catch(e){send('fatal',{error:xwError(e)});}
  finally{busy=false;send('done',{success:success,failed:failed,cancelled:cancelled,completed:completed,total:total,direct:true});}
}
)JS";

// No input bytes are read here: the worker fetches each input from its
// address when its plan starts.
const std::string_view FILES = R"JS(
async function xwFiles(folder){
  if(running||exporting)return;
  try{
    setStatus('正在列出图片文件…');
    const list=await )JS" KESTRUNE_HOST_API R"JS(.pick_inputs(folder);
    if(!list||!list.length){setStatus('未选择图片或文件夹内没有支持的图片');return;}
    receiveFiles(list.map(item=>({name:item.name,xwId:item.id,xwUrl:item.url,type:item.type||'',size:item.size||0})));
    $('outputName').textContent='未选择输出文件夹时，默认保存到原图片文件夹。';
  }catch(e){setStatus('选择图片失败：'+xwMessage(e));}
}
function xwMessage(e){if(e===undefined||e===null)return '未知异常';return e.message||e.error||String(e);}
let xwSavedCount=0;
)JS";

// Makes up to three attempts, each with its own abort timer of 120 seconds, and pauses 350 and
// then 700 ms between them. An attempt succeeds only when the HTTP status is good and the reply is
// JSON with a true ok; a reply that cannot be parsed counts as a failure. The last error is thrown
// to the RESULT branch, which reports it to the worker. In the worst case the worker therefore
// waits about 361 seconds (3 x 120 + 1.05) for one image.
const std::string_view SAVE = R"JS(
async function xwSave(path,blob){
  let last=null;
  for(let attempt=1;attempt<=3;attempt++){
    const control=new AbortController(),timer=setTimeout(()=>control.abort(),120000);
    try{
      const response=await fetch(window.XW_NATIVE_BASE+'/save?path='+encodeURIComponent(path),{method:'POST',headers:{'Content-Type':'application/octet-stream'},body:blob,signal:control.signal});
      let reply=null;
      try{reply=await response.json();}catch(e){reply=null;}
      clearTimeout(timer);
      if(!response.ok||!reply||!reply.ok)throw new Error((reply&&reply.message)||'E-SAVE 保存失败');
      return reply;
    }catch(e){
      clearTimeout(timer);
      last=e;
      if(attempt<3){log('保存暂未完成，重试 '+attempt+'/2：'+path+' '+xwMessage(e));await new Promise(r=>setTimeout(r,350*attempt));}
    }
  }
  throw last;
}
)JS";

// Every `result` is answered with exactly one `xwSaved`, saved or finally
// failed, in the branch's last step; the page keeps no finished image.
const std::string_view RESULT = R"JS(
else if(m.type==='result'){
      const row=groupRows.get(m.folder);let ok=false;
      try{
        await xwSave(m.path,m.blob);
        ok=true;xwSavedCount++;
        const record={path:m.path,folder:m.folder,sceneId:m.sceneId,sequence:m.sequence,blob:null};results.push(record);
        if(row){row.success++;row.meta.textContent=row.success+' / '+row.total+' · 已保存';}
        if(m.thumb){
          const img=$('preview_'+m.sceneId);
          if(img){if(img.dataset.generatedURL)URL.revokeObjectURL(img.dataset.generatedURL);const url=URL.createObjectURL(m.blob||m.thumb);img.src=url;img.dataset.generatedURL=url;}
          if(row&&row.success===1){record.previewURL=URL.createObjectURL(m.thumb);row.img.src=record.previewURL;}
        }
      }catch(e){
        log('保存失败：'+m.path+' '+xwMessage(e));
        if(row)row.meta.textContent=row.success+' / '+row.total+' · 保存失败';
      }
      m.blob=null;m.thumb=null;
      worker.postMessage({type:'xwSaved',ok:ok});
      $('progress').value=(m.completed+1)/m.total;
      $('progressText').textContent='已处理 '+(m.completed+1)+' / '+m.total+' 张 · 已保存 '+xwSavedCount+' 张';
    }
)JS";

namespace {

// Goes in at the start of the worker's texture function and replaces its file argument with the
// fetched bytes, so the rest of that function works as it does for a local file. A file without
// xwUrl is left alone. A bad HTTP status throws inside xwRetry, so the input is tried up to three
// times before its whole plan is counted as failed.
constexpr std::string_view INPUT_FETCH =
    "if(file&&file.xwUrl){const response=await fetch(file.xwUrl);"
    "if(!response.ok)throw new Error('E-INPUT HTTP '+response.status);file=await response.blob();}";
// Runs before the worker's own message dispatch and returns, so that dispatch never sees xwSaved.
// The slot is emptied before the waiting promise is resolved, so a repeated confirmation finds
// nobody waiting and does nothing. The message itself is passed on, because run reads its ok to
// count a success or a failure.
constexpr std::string_view ACKNOWLEDGE =
    "if(m&&m.type==='xwSaved'){if(typeof xwAck!=='undefined'&&xwAck){const a=xwAck;xwAck=null;a(m);}return;}";
// The saved count comes from the page, which saw the host's replies, and the failed count from the
// worker, which also counts inputs and renders that never reached a save.
constexpr std::string_view DONE_BRANCH =
    "else if(m.type==='done'){setStatus((m.cancelled?'已停止':'处理完成')+'：已保存 '+xwSavedCount+' 张，失败 '+"
    "m.failed+' 张');log('结束：实际保存 '+xwSavedCount+' 张，失败 '+m.failed+' 张。');finish();}";
// A batch starts only once the host has accepted its list of outputs and inputs.
constexpr std::string_view START_ADDITIONS =
    "xwSavedCount=0;try{await " KESTRUNE_HOST_API ".begin_batch(plans.map(p=>({folder:p.folder,id:p.file.xwId})));}"
    "catch(e){setStatus('不能开始：'+xwMessage(e));return;}";
// Must match the page's text character for character; the doubled backslash stands for the single
// one in the page's script.
constexpr std::string_view PLAN_PREVIEW = "plans.map(p=>p.file.name+' → '+p.folder).join('\\n')";
// Limits the list to 100 lines and adds one line with the remainder: 250 plans show 100 names and
// a note about the other 150.
constexpr std::string_view PLAN_PREVIEW_BOUNDED =
    "plans.slice(0,100).map(p=>p.file.name+' → '+p.folder).join('\\n')+(plans.length>100?'\\n…其余 '+"
    "(plans.length-100)+' 张将在处理时逐张读取':'')";

// Tells whether a tag name goes on after "<script". Bytes from 0x80 up belong to multi-byte UTF-8
// characters and count as part of a word; the cast is needed because char may be signed.
bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
}

// The first script element whose start tag names the id backgroundWorker (in
// either quotes): [code_begin, code_end) is the text up to the next
// "</script>".
bool find_worker(std::string_view page, size_t& code_begin, size_t& code_end) {
  static constexpr std::string_view open = "<script";
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at + 1)) {
    const size_t name_end = at + open.size();
    // Skips longer names that merely begin the same way, such as "<scripts".
    if (name_end < page.size() && word_byte(page[name_end])) continue;
    const size_t tag_end = page.find('>', name_end);
    // Without a ">" from here to the end of the page no later tag can be complete either, so the
    // search stops.
    if (tag_end == std::string_view::npos) return false;
    const std::string_view tag = page.substr(name_end, tag_end - name_end);
    bool named = false;
    for (size_t id = tag.find("id="); id != std::string_view::npos && !named; id = tag.find("id=", id + 1)) {
      const std::string_view rest = tag.substr(id + 3);
      // The 18 characters are a quote, the 16 letters of the name and a quote, at positions 0, 1
      // to 16 and 17. The size test comes first so that no index runs past the tag, and the
      // closing quote rules out longer ids such as "backgroundWorker2".
      named = rest.size() >= 18 && (rest[0] == '"' || rest[0] == '\'') && rest.substr(1, 16) == "backgroundWorker" &&
              (rest[17] == '"' || rest[17] == '\'');
    }
    if (!named) continue;
    const size_t close = page.find("</script>", tag_end + 1);
    if (close == std::string_view::npos) return false;
    code_begin = tag_end + 1;
    code_end = close;
    return true;
  }
  return false;
}


// "else if\(m.type==='done'\)\{.*?(?=\n\s*};)": the branch up to the line
// break, blanks and "};" that close the page's message handler.
bool replace_done_branch(std::string& page) {
  // The first later line that starts with "};" after its blanks is taken as the handler's end, and
  // everything before that line break is replaced. The done branch must therefore be the handler's
  // last one and hold no such line itself.
  static constexpr std::string_view open = "else if(m.type==='done'){";
  const size_t begin = page.find(open);
  if (begin == std::string::npos) return false;
  for (size_t nl = page.find('\n', begin + open.size()); nl != std::string::npos; nl = page.find('\n', nl + 1)) {
    size_t k = nl + 1;
    while (k < page.size() && text::is_ascii_space(page[k])) ++k;
    // The index is at most the page's size, where compare sees an empty text and reports no match
    // instead of throwing.
    if (page.compare(k, 2, "};") == 0) {
      // The replacement stops before the line break, so the "};" that closes the handler stays in
      // place.
      page.replace(begin, nl - begin, DONE_BRANCH);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string apply_reliability(std::string_view html) {
  // Looks for the id inside RELIABLE_MARKER; the two texts must stay in agreement, or a page
  // prepared twice would be patched twice.
  if (html.find(R"(id="xw-reliable-v1")") != std::string_view::npos) return std::string(html);
  if (html.find("window.ZEZBatchTest=") == std::string_view::npos) return std::string(html);
  size_t code_begin = 0, code_end = 0;
  if (!find_worker(html, code_begin, code_end)) throw TemplateRejection(MSG_NO_WORKER);
  std::string worker(html.substr(code_begin, code_end - code_begin));
  // Both anchors of the run replacement below are checked here, so a worker with another protocol
  // is refused before anything is edited.
  if (worker.find("async function run(job)") == std::string::npos ||
      worker.find("self.onmessage=e=>") == std::string::npos)
    throw TemplateRejection(MSG_WORKER_PROTOCOL);
  page_text::insert_after_first(worker, "async function texture(file){", INPUT_FETCH);
  // Everything from run up to the message handler gives way to WORKER_RUN. The new code still
  // calls the worker's own send, texture, render, preview and ZEZ and uses its busy, cancelled and
  // cache variables, so those must be defined outside the replaced stretch.
  page_text::replace_first_until(worker, "async function run(job)", "self.onmessage=e=>",
                                 std::string(WORKER_RUN) + "\n");
  page_text::insert_after_first(worker, "self.onmessage=e=>{const m=e.data;", ACKNOWLEDGE);

  std::string page;
  // Only a capacity estimate, with 4096 bytes for the small insertions; a low guess costs a
  // reallocation, not correctness. Adding before subtracting keeps the unsigned arithmetic from
  // going below zero.
  page.reserve(html.size() + worker.size() - (code_end - code_begin) + FILES.size() + SAVE.size() + RESULT.size() +
               4096);
  // The offsets belong to the untouched html, so the splice has to come before any edit of the
  // page. From here on the searches cover the whole page, the patched worker included.
  page.append(html.substr(0, code_begin)).append(worker).append(html.substr(code_end));
  // The stretch ends where xwSave begins, which leaves that function's header in place as the
  // start anchor of the next replacement.
  if (!page_text::replace_first_until(page, "async function xwFiles(folder){", "async function xwSave(",
                                      std::string(FILES) + "\n"))
    throw TemplateRejection(MSG_FILES_ENTRY);
  if (!page_text::replace_first_until(page, "async function xwSave(path,blob){", "let xwSaving=",
                                      std::string(SAVE) + "\n"))
    throw TemplateRejection(MSG_SAVE_ENTRY);
  // RESULT ends with a closed block, so the inputError branch that follows still attaches as its
  // else. Whatever stood between the two branches is dropped.
  if (!page_text::replace_first_until(page, "else if(m.type==='result'){", "else if(m.type==='inputError')", RESULT))
    throw TemplateRejection(MSG_RESULT_ENTRY);
  if (!replace_done_branch(page)) throw TemplateRejection(MSG_DONE_ENTRY);
  // Sits right after the page resets its own save state, so the saved count starts at zero for
  // each batch. The inserted code awaits the host and returns when it refuses, so the statements
  // after it do not run.
  page_text::insert_after_first(page, "const direct=false;xwSaving=Promise.resolve();xwErrors=0;", START_ADDITIONS);
  page_text::replace_first(page, "log('后台任务开始：切换标签页或最小化后继续生成，默认逐张保存。');",
                           "log('后台任务开始，逐张读取并确认保存。');");
  page_text::replace_every(page, PLAN_PREVIEW, PLAN_PREVIEW_BOUNDED);
  // Each new entry removes nodes from the front until at most 1500 elements are left, so a long
  // batch drops its oldest lines first.
  page_text::replace_first(page, "$('log').append(p);",
                           "$('log').append(p);while($('log').children.length>1500)$('log').firstChild.remove();");
  page_text::insert_before_first(page, "</head>", RELIABLE_MARKER);
  return page;
}

}  // namespace kestrune::mockups
