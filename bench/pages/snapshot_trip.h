#pragma once
// One preview round trip as the page does it, in script text shared by the studio bench and its
// bare web view reference, so that both figures time the same steps: `request()` answers the
// snapshot's bytes; they become a blob URL on `img`, the picture is decoded, the next frame
// drawn. Resolves to the parts in ms and the URL (the caller revokes it).
namespace pelko::bench {

inline constexpr const char* kSnapshotTrip = R"(
  async function snapshotTrip(request, img) {
    const t0 = performance.now();
    const bytes = await request();
    const t1 = performance.now();
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/bmp' }));
    img.src = url;
    await img.decode();
    const t2 = performance.now();
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const t3 = performance.now();
    return { url, reply: t1 - t0, decoded: t2 - t1, frame: t3 - t2, total: t3 - t0 };
  }
)";

}  // namespace pelko::bench
