// responsiveness_grade: the library's class of an RPM figure and grade of a latency increase,
// for bench/responsiveness_beds.sh. Prints one line per argument pair.
//   responsiveness_grade rpm 850 grade 45.2  ->  "rpm 850 Fair" and "grade 45.2 B 2"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "responsiveness.h"

int main(int argc, char **argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: responsiveness_grade {rpm RPM | grade INCREASE_MS}...\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const double v = std::strtod(argv[i + 1], nullptr);
    if (std::strcmp(argv[i], "rpm") == 0) {
      std::printf("rpm %s %s\n", argv[i + 1], velomet::vl_rpm_class_name(velomet::vl_rpm_class(v)));
    } else if (std::strcmp(argv[i], "grade") == 0) {
      const velomet::Grade g = velomet::vl_bufferbloat_grade(v);
      std::printf("grade %s %s %d\n", argv[i + 1], velomet::vl_grade_name(g),
                  velomet::vl_grade_number(g));
    } else {
      std::fprintf(stderr, "responsiveness_grade: unknown kind %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
