/* Device kernels of the demo application, built as a relocatable object that the demo
 * registers as its device binary. The global, visible functions are the kernels; the
 * "_mix_ai" parts and the trailing numbers follow the device compiler's naming, where the
 * number is the tiling key a kernel was specialised for. The static and the hidden
 * helper are not kernels. */

#define HIDDEN __attribute__((visibility("hidden")))

const int demo_kernels_version = 1;

static __attribute__((noinline)) float clamp_unit(float x) {
  return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
}

HIDDEN __attribute__((noinline)) float row_max(const float* row, int n) {
  float m = row[0];
  for (int i = 1; i < n; ++i) m = row[i] > m ? row[i] : m;
  return m;
}

void vector_add(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void softmax_fwd(const float* in, float* out, int rows, int cols) {
  for (int r = 0; r < rows; ++r) {
    float m = row_max(in + r * cols, cols);
    float sum = 0.0f;
    for (int c = 0; c < cols; ++c) {
      /* A cheap stand-in for exp that keeps the object free of library calls. */
      float d = in[r * cols + c] - m;
      float e = 1.0f / (1.0f - d + 0.5f * d * d);
      out[r * cols + c] = e;
      sum += e;
    }
    for (int c = 0; c < cols; ++c) out[r * cols + c] = clamp_unit(out[r * cols + c] / sum);
  }
}

float reduce_sum(const float* in, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += in[i];
  return sum;
}

static void matmul_tile(const float* a, const float* b, float* c, int n, int tile) {
  for (int i0 = 0; i0 < n; i0 += tile)
    for (int j0 = 0; j0 < n; j0 += tile)
      for (int i = i0; i < i0 + tile && i < n; ++i)
        for (int j = j0; j < j0 + tile && j < n; ++j) {
          float acc = 0.0f;
          for (int k = 0; k < n; ++k) acc += a[i * n + k] * b[k * n + j];
          c[i * n + j] = acc;
        }
}

void matmul_tile_1_mix_ai_aic(const float* a, const float* b, float* c, int n) {
  matmul_tile(a, b, c, n, 16);
}

void matmul_tile_2_mix_ai_aic(const float* a, const float* b, float* c, int n) {
  matmul_tile(a, b, c, n, 32);
}
