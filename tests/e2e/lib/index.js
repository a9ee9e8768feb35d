'use strict';
module.exports = {
  ...require('./netns'),
  ...require('./proc'),
  ...require('./chromium'),
  ...require('./werift'),
};
