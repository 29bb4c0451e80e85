// Build-time generator of the synthetic calibration tables of the torvik and pellan
// models. Writes one C++ source that defines the four float64 tables declared in
// calibration_tables.h.
//
// The values are smooth over the bins, stay inside each model's rounded range and are
// fully deterministic: only integer arithmetic and IEEE basic operations are used (no
// libm), and every value is printed from an exact integer in fixed-point form. Values
// are kept away from the half-unit rounding boundaries of the int8 builders, so the
// built tables do not depend on the last bit of a decimal conversion. A few cells hold
// the reference rows that the loader is checked against.
//
// Usage: gen_calibration_tables <output.cpp>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Fixed-point text of n / 10^decimals.
void put_fixed(FILE* f, int64_t n, int decimals) {
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const char* sign = n < 0 ? "-" : "";
  const int64_t a = n < 0 ? -n : n;
  fprintf(f, "%s%lld.%0*lld", sign, (long long)(a / scale), decimals, (long long)(a % scale));
}

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Smooth shape in [-0.9, 0.9] over x, y in [-1, 1]; the coefficients come from key.
double shape(uint32_t key, double x, double y) {
  const uint32_t h1 = mix(key);
  const uint32_t h2 = mix(h1 ^ 0x9e3779b9U);
  double c1 = (double)(h1 & 1023) / 1023.0 * 2.0 - 1.0;
  double c2 = (double)((h1 >> 10) & 1023) / 1023.0 * 2.0 - 1.0;
  double c3 = (double)((h1 >> 20) & 1023) / 1023.0 * 2.0 - 1.0;
  double c4 = (double)(h2 & 1023) / 1023.0 * 2.0 - 1.0;
  const double sum = (c1 < 0 ? -c1 : c1) + (c2 < 0 ? -c2 : c2) + (c3 < 0 ? -c3 : c3) +
                     (c4 < 0 ? -c4 : c4);
  if (sum > 0.9) {
    const double k = 0.9 / sum;
    c1 *= k;
    c2 *= k;
    c3 *= k;
    c4 *= k;
  }
  return c1 * (2.0 * x * x - 1.0) + c2 * x + c3 * y + c4 * x * y;
}

// Triangle wave of period p over an integer index, in [-1, 1].
double tri(int i, int p) {
  const int m = i % p;
  const double t = (double)m / (double)p;  // [0, 1)
  return t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
}

// Pulls the cells around (row, col) of a rows x cols grid of doubles towards value
// (a convex blend that fades out over radius cells), so that a reference cell sits in a
// smooth neighbourhood and every blended cell stays between in-range values.
void blend(double* grid, int rows, int cols, int row, int col, int radius, double value) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int dr = r > row ? r - row : row - r;
      const int dc = c > col ? c - col : col - c;
      if (dr >= radius || dc >= radius) continue;
      const double w = (1.0 - (double)dr / radius) * (1.0 - (double)dc / radius);
      double& g = grid[r * cols + c];
      g = (1.0 - w) * g + w * value;
    }
}

// Rounds v * 10^decimals to an integer and moves it off the half-unit boundary of a
// builder that rounds value / unit half up (unit given in the same fixed-point steps).
int64_t to_fixed(double v, int decimals, int64_t unit) {
  double scale = 1.0;
  for (int i = 0; i < decimals; ++i) scale *= 10.0;
  const double s = v * scale;
  int64_t n = (int64_t)(s < 0 ? s - 0.5 : s + 0.5);
  int64_t r = n % unit;
  if (r < 0) r += unit;
  const int64_t d = r - unit / 2;
  if (d > -3 && d < 3) n += 5 - d;  // at least 2 steps past the boundary
  return n;
}

struct Table {
  const char* decl;
  int dims[4];
  int ndims;
  int decimals;
  int64_t* values;
};

void write_table(FILE* f, const Table& t) {
  fprintf(f, "%s = ", t.decl);
  int idx[4] = {0, 0, 0, 0};
  size_t total = 1;
  for (int i = 0; i < t.ndims; ++i) total *= (size_t)t.dims[i];
  for (size_t n = 0; n < total; ++n) {
    // Opening braces for every dimension whose index just restarted.
    int opened = 0;
    for (int d = t.ndims - 1; d >= 0; --d) {
      bool at_start = true;
      for (int e = d; e < t.ndims; ++e) at_start = at_start && idx[e] == 0;
      if (at_start) opened = t.ndims - d;
    }
    for (int i = 0; i < opened; ++i) fputc('{', f);
    put_fixed(f, t.values[n], t.decimals);
    // Advance the index and close finished dimensions.
    int closed = 0;
    for (int d = t.ndims - 1; d >= 0; --d) {
      if (++idx[d] < t.dims[d]) break;
      idx[d] = 0;
      ++closed;
    }
    for (int i = 0; i < closed; ++i) fputc('}', f);
    if (n + 1 < total) fputs((n + 1) % 10 == 0 ? ",\n" : ",", f);
  }
  fputs(";\n\n", f);
}

// torvik: metres, 6 decimals; int8 unit 0.0025 m = 2500 steps; range -12..15 units.
void make_torvik(int64_t (&out)[2][4][13][45]) {
  static double torvik_d[2][4][13][45];
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 4; ++c)
      for (int v = 0; v < 13; ++v)
        for (int h = 0; h < 45; ++h) {
          const double x = (h - 22) / 22.0, y = (v - 6) / 6.0;
          const double mid = 0.00375, half = 0.03375;
          torvik_d[k][c][v][h] = mid + half * shape(0x100u + (uint32_t)(k * 4 + c), x, y);
        }
  blend(&torvik_d[0][0][0][0], 13, 45, 6, 22, 6, -0.019061);
  blend(&torvik_d[1][0][0][0], 13, 45, 6, 22, 6, 0.030269);
  blend(&torvik_d[0][0][0][0], 13, 45, 0, 0, 6, -0.028944);
  blend(&torvik_d[1][0][0][0], 13, 45, 0, 0, 6, 0.030798);
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 4; ++c)
      for (int v = 0; v < 13; ++v)
        for (int h = 0; h < 45; ++h) out[k][c][v][h] = to_fixed(torvik_d[k][c][v][h], 6, 2500);
  out[0][0][6][22] = -19061;
  out[1][0][6][22] = 30269;
  out[0][0][0][0] = -28944;
  out[1][0][0][0] = 30798;
}

// pellanW: millimetres, 3 decimals; int8 unit 1 mm = 1000 steps; range -69..62.
void make_pellanw(int64_t (&out)[3][192][55]) {
  static double pellanw_d[3][192][55];
  for (int a = 0; a < 3; ++a)
    for (int l = 0; l < 192; ++l)
      for (int h = 0; h < 55; ++h) {
        const double x = (h - 27) / 27.0, y = tri(l, 96);
        const double mid = -3.5, half = 65.5;
        pellanw_d[a][l][h] = mid + half * shape(0x200u + (uint32_t)(a * 192 + l), x, y);
      }
  blend(&pellanw_d[0][0][0], 1, 55, 0, 0, 8, 1.011);
  blend(&pellanw_d[1][0][0], 1, 55, 0, 0, 8, 31.316);
  blend(&pellanw_d[2][0][0], 1, 55, 0, 0, 8, 18.24);
  for (int a = 0; a < 3; ++a)
    for (int l = 0; l < 192; ++l)
      for (int h = 0; h < 55; ++h) out[a][l][h] = to_fixed(pellanw_d[a][l][h], 3, 1000);
  out[0][0][0] = 1011;
  out[1][0][0] = 31316;
  out[2][0][0] = 18240;
}

// pellanW pin lines by distance bin: 3 decimals; range -64..30.
void make_pin(int64_t (&out)[8][3][192][55]) {
  for (int d = 0; d < 8; ++d)
    for (int a = 0; a < 3; ++a)
      for (int l = 0; l < 192; ++l)
        for (int h = 0; h < 55; ++h) {
          const double x = (h - 27) / 27.0, y = tri(l + 7 * d, 96);
          const double mid = -17.0, half = 47.0;
          const double mm =
              mid + half * shape(0x10000u + (uint32_t)((d * 3 + a) * 192 + l), x, y);
          out[d][a][l][h] = to_fixed(mm, 3, 1000);
        }
}

// pellan crest: 6 decimals; int8 unit 1 mm = 10^6 steps; range -81..85.
void make_crest(int64_t (&out)[3][96][55]) {
  static double crest_d[3][96][55];
  for (int a = 0; a < 3; ++a)
    for (int l = 0; l < 96; ++l)
      for (int h = 0; h < 55; ++h) {
        const double x = (h - 27) / 27.0, y = tri(l, 48);
        const double mid = 2.0, half = 83.0;
        crest_d[a][l][h] = mid + half * shape(0x300u + (uint32_t)(a * 96 + l), x, y);
      }
  blend(&crest_d[0][0][0], 1, 55, 0, 0, 8, -0.608576);
  blend(&crest_d[1][0][0], 1, 55, 0, 0, 8, 83.833672);
  blend(&crest_d[2][0][0], 1, 55, 0, 0, 8, -3.023763);
  for (int a = 0; a < 3; ++a)
    for (int l = 0; l < 96; ++l)
      for (int h = 0; h < 55; ++h) out[a][l][h] = to_fixed(crest_d[a][l][h], 6, 1000000);
  out[0][0][0] = -608576;
  out[1][0][0] = 83833672;
  out[2][0][0] = -3023763;
}

// Writes the source to `<path>.tmp` and renames it over path, so that a failed run leaves
// no half-written output behind. The exit status of the program: 0 written, 1 failed.
int write_source(const char* path, const Table* tables, size_t count) {
  const size_t len = strlen(path);
  char* tmp = (char*)malloc(len + 5);
  if (!tmp) return 1;
  memcpy(tmp, path, len);
  memcpy(tmp + len, ".tmp", 5);
  FILE* f = fopen(tmp, "w");
  if (!f) {
    perror(tmp);
    free(tmp);
    return 1;
  }
  fputs("// Generated by gen_calibration_tables at build time; do not edit.\n"
        "#include \"calibration_tables.h\"\n\n",
        f);
  for (size_t i = 0; i < count; ++i) write_table(f, tables[i]);
  const bool ok = fflush(f) == 0 && !ferror(f);
  if (fclose(f) != 0 || !ok || rename(tmp, path) != 0) {
    perror(path);
    remove(tmp);
    free(tmp);
    return 1;
  }
  free(tmp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }

  static int64_t torvik[2][4][13][45];
  static int64_t pellanw[3][192][55];
  static int64_t pin[8][3][192][55];
  static int64_t crest[3][96][55];
  make_torvik(torvik);
  make_pellanw(pellanw);
  make_pin(pin);
  make_crest(crest);

  const Table tables[] = {
      {"const double kQuorPs2Nps[2][4][13][45]", {2, 4, 13, 45}, 4, 6, &torvik[0][0][0][0]},
      {"const double pellanW_kQuorPs2Nps[3][192][55]", {3, 192, 55, 0}, 3, 3, &pellanw[0][0][0]},
      {"const double pellanW_kQuorPs2Nps_PIN[8][3][192][55]", {8, 3, 192, 55}, 4, 3,
       &pin[0][0][0][0]},
      {"const double pellanCrest_kQuorPs2Nps[3][96][55]", {3, 96, 55, 0}, 3, 6, &crest[0][0][0]},
  };
  return write_source(argv[1], tables, sizeof tables / sizeof tables[0]);
}
