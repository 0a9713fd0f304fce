// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cerrno>

#include "Error.h"

using keyfern::Error;
using keyfern::ErrorKind;

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
}

TEST(Error, WrapKeepsCauseTextAndKind) {
  Error inner = Error::InsecurePerms("/home/u/key.txt");
  Error mid = Error::Wrap("failed to load identity", inner);
  Error outer = Error::WithCause("outer (" + mid.Message() + ") done", mid);
  EXPECT_EQ(mid.Message(), "failed to load identity: insecure file permissions on /home/u/key.txt");
  EXPECT_EQ(outer.Message(), "outer (failed to load identity: insecure file permissions on /home/u/key.txt) done");
  Error found = outer.Find(ErrorKind::InsecurePerms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.Path(), "/home/u/key.txt");
  EXPECT_FALSE(Error::New("plain").Is(ErrorKind::InsecurePerms));
}

TEST(Error, SystemErrorsReadLikeThePlatform) {
  Error e = Error::Wrap("create temp", Error::Sys("open", "/x/y", ENOENT));
  EXPECT_EQ(e.Message(), "create temp: open /x/y: no such file or directory");
  EXPECT_TRUE(e.IsErrno(ENOENT));
  EXPECT_FALSE(e.IsErrno(EACCES));
}
