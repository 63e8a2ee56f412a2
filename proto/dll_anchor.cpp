// The shared library's own unit: bvproto is bvproto_core linked whole behind the export list.
// Loading it starts nothing, so there is no entry-point code here.
