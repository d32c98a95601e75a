// LVLH frame: direction cosine matrices and relative states.
#include "astro/lvlh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "astro/elements.h"
#include "astro/propagation.h"

namespace ryn {
namespace {

constexpr double DEG = PI / 180.0;

// Chief on a geostationary-like orbit: r along x, v along y, so LVLH axes = J2000 axes.
TEST(Lvlh, AlignedChiefGivesIdentityAndTransportTerm) {
  const Vec3 rc(42164.0, 0.0, 0.0), vc(0.0, 3.07, 0.0);
  Mat3 D;
  DCM_J2000_to_LVLH(rc, vc, D);
  EXPECT_EQ(D, Mat3::Identity());

  // Deputy 10 km ahead with the same inertial velocity: in the rotating frame it moves
  // radially outward at omega x 10 km = 10 * 3.07 / 42164 km/s.
  Vec3 rho, rho_dot;
  RV_J20002LVLH(rc, vc, Vec3(42164.0, 10.0, 0.0), vc, rho, rho_dot);
  EXPECT_NEAR((rho - Vec3(0.0, 10.0, 0.0)).norm(), 0.0, 1e-12);
  EXPECT_NEAR(rho_dot.x(), 10.0 * 3.07 / 42164.0, 1e-15);
  EXPECT_NEAR(rho_dot.x(), 7.28e-4, 1e-6);
  EXPECT_EQ(rho_dot.y(), 0.0);
  EXPECT_EQ(rho_dot.z(), 0.0);
}

TEST(Lvlh, ZeroPositionGivesZeroMatrix) {
  Mat3 D;
  DCM_J2000_to_LVLH(Vec3::Zero(), Vec3(1.0, 2.0, 3.0), D);
  EXPECT_EQ(D, Mat3::Zero());
  DCM_LVLH_to_J2000(Vec3::Zero(), Vec3(1.0, 2.0, 3.0), D);
  EXPECT_EQ(D, Mat3::Zero());
}

TEST(Lvlh, RectilinearChiefKeepsOnlyRadialRow) {
  const Vec3 r(3000.0, 4000.0, 0.0);
  Mat3 D;
  DCM_J2000_to_LVLH(r, 2.0 * r, D);  // h = 0
  EXPECT_NEAR((D.row(0).transpose() - Vec3(0.6, 0.8, 0.0)).norm(), 0.0, 1e-16);
  EXPECT_EQ(D.row(1).norm(), 0.0);
  EXPECT_EQ(D.row(2).norm(), 0.0);
}

// Chief states used by the table tests below. Columns: a (km), e, i, RA, w, TA (deg).
struct Chief {
  double a, e, i, RA, w, TA;
  void state(Vec3& r, Vec3& v) const {
    Vec6 el;
    el << a, e, i * DEG, RA * DEG, w * DEG, TA * DEG;
    coe2rv(el, r, v);
  }
};

class LvlhChief : public ::testing::TestWithParam<Chief> {};

TEST_P(LvlhChief, DcmIsOrthonormalWithExpectedAxes) {
  Vec3 r, v;
  GetParam().state(r, v);
  Mat3 D, Dt;
  DCM_J2000_to_LVLH(r, v, D);
  DCM_LVLH_to_J2000(r, v, Dt);
  EXPECT_EQ(Dt, D.transpose());
  EXPECT_LT((D * D.transpose() - Mat3::Identity()).norm(), 1e-15);
  EXPECT_NEAR(D.determinant(), 1.0, 1e-15);  // right-handed

  // x radial, z along h, y towards the motion.
  EXPECT_LT((D * r - Vec3(r.norm(), 0.0, 0.0)).norm(), 1e-9);
  const Vec3 h = r.cross(v);
  EXPECT_LT((D * h - Vec3(0.0, 0.0, h.norm())).norm(), 1e-7);
  EXPECT_GT((D * v).y(), 0.0);
}

TEST_P(LvlhChief, RelativeStateRoundTrip) {
  Vec3 rc, vc;
  GetParam().state(rc, vc);
  const Vec3 rd = rc + Vec3(12.0, -7.0, 3.0), vd = vc + Vec3(0.001, 0.002, -0.0005);
  Vec3 rho, rho_dot, rd2, vd2;
  RV_J20002LVLH(rc, vc, rd, vd, rho, rho_dot);
  EXPECT_NEAR(rho.norm(), (rd - rc).norm(), 1e-11);
  RV_LVLH2J2000(rc, vc, rho, rho_dot, rd2, vd2);
  EXPECT_LT((rd2 - rd).norm(), 1e-9);
  EXPECT_LT((vd2 - vd).norm(), 1e-13);
}

TEST_P(LvlhChief, PositionAloneEqualsTheFullTransformBitForBit) {
  Vec3 rc, vc;
  GetParam().state(rc, vc);
  for (const Vec3& offset : {Vec3(12.0, -7.0, 3.0), Vec3(-0.3, 1e-4, 250.0), Vec3(Vec3::Zero())}) {
    Vec3 rho, rho_dot, rho_only;
    RV_J20002LVLH(rc, vc, rc + offset, vc + Vec3(0.001, 0.002, -0.0005), rho, rho_dot);
    R_J20002LVLH(rc, vc, rc + offset, rho_only);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(rho_only[k]), std::bit_cast<std::uint64_t>(rho[k])) << k;
    }
  }
}

TEST_P(LvlhChief, ManoeuvreAddsRotatedDeltaV) {
  Vec3 rc, vc;
  GetParam().state(rc, vc);
  const Vec3 dv_lvlh(0.001, -0.002, 0.003);
  Vec3 rd, vd;
  RV_LVLH2J2000(rc, vc, Vec3::Zero(), dv_lvlh, rd, vd);
  Mat3 Dt;
  DCM_LVLH_to_J2000(rc, vc, Dt);
  EXPECT_EQ(rd, rc);
  EXPECT_LT((vd - (vc + Dt * dv_lvlh)).norm(), 1e-15);
  // A purely along-track burn raises the speed along the velocity direction.
  RV_LVLH2J2000(rc, vc, Vec3::Zero(), Vec3(0.0, 0.01, 0.0), rd, vd);
  EXPECT_GT(vd.norm(), vc.norm());
}

// Curtis, Section 7.2 / Clohessy-Wiltshire: on a circular orbit a deputy on the same orbit
// is at rest in the chief's LVLH frame, ahead of it along +y when it leads.
TEST(Lvlh, LeadingDeputyOnSameCircularOrbitIsStationaryAhead) {
  const Chief chief{42164.0, 0.0, 20.0, 30.0, 0.0, 45.0};
  Vec3 rc, vc, rd, vd;
  chief.state(rc, vc);
  rv_from_r0v0(rc, vc, 10.0, rd, vd);  // 10 s ahead
  Vec3 rho, rho_dot;
  RV_J20002LVLH(rc, vc, rd, vd, rho, rho_dot);
  EXPECT_NEAR(rho.y(), vc.norm() * 10.0, 1e-3);
  EXPECT_LT(rho.x(), 0.0);  // the chord dips inside the circle
  EXPECT_NEAR(rho.z(), 0.0, 1e-9);
  EXPECT_LT(rho_dot.norm(), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    Orbits, LvlhChief,
    ::testing::Values(Chief{42164.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                      Chief{7000.0, 0.1, 51.6, 30.0, 40.0, 100.0},
                      Chief{26560.0, 0.74, 63.4, 270.0, 270.0, 200.0},
                      Chief{12000.0, 0.5, 150.0, 10.0, 80.0, 300.0},
                      Chief{-20000.0, 1.3, 30.0, 40.0, 60.0, 30.0}));

}  // namespace
}  // namespace ryn
