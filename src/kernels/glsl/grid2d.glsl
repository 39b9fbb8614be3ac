// Position decoding of 2-D launches whose grid may be folded into z: grid x
// covers row blocks, grid y column blocks, and surplus blocks go to z as
// (z mod rz, z / rz) with rz = ceil(row blocks / grid x). On an unfolded grid
// (one workgroup along z) this is row block = wg.x, column block = wg.y.
#ifndef ZORV_GRID2D_GLSL
#define ZORV_GRID2D_GLSL

uint grid_blocks(uint n, uint w) { return n / w + ((n % w) != 0u ? 1u : 0u); }

// The workgroup's (row block, column block); false for a spare workgroup of a
// folded grid, the same for the whole workgroup, so returning on it cannot
// split a barrier.
bool grid_block(uint blocks_x, uint blocks_y, out uint bx, out uint by) {
  uint nx = gl_NumWorkGroups.x;
  uint ny = gl_NumWorkGroups.y;
  uint rz = max(1u, grid_blocks(blocks_x, nx));
  bx = (gl_WorkGroupID.z % rz) * nx + gl_WorkGroupID.x;
  by = (gl_WorkGroupID.z / rz) * ny + gl_WorkGroupID.y;
  return bx < blocks_x && by < blocks_y;
}

// The invocation's element (row, col) of a rows x cols result; false outside
// it. Blocks are tested before they are scaled, so spare workgroups never
// wrap round onto real elements.
bool grid_pos(uint rows, uint cols, out uint row, out uint col) {
  uint wx = gl_WorkGroupSize.x;
  uint wy = gl_WorkGroupSize.y;
  uint rb, cb;
  row = 0u;
  col = 0u;
  if (!grid_block(grid_blocks(rows, wx), grid_blocks(cols, wy), rb, cb)) return false;
  row = rb * wx + gl_LocalInvocationID.x;
  col = cb * wy + gl_LocalInvocationID.y;
  return row < rows && col < cols;
}

#endif
